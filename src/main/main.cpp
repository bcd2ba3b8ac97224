#include "framework/qt/app.hpp"
#include "lib/lib.hpp"

int main(int argc, char** argv) {
    velq::shell::limit_malloc_arenas();
    velq::lib::run(argc, argv);
}
