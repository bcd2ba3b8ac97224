#include "lib/lib.hpp"

int main(int argc, char** argv) { velq::lib::run(argc, argv); }
