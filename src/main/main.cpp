#include "framework/qt/app.hpp"
#include "lib/lib.hpp"

int main(int argc, char** argv) {
    velq::shell::configure_malloc();
    velq::lib::run(argc, argv);
}
