#include "framework/qt/app.hpp"
#include "lib/lib.hpp"

int main(int argc, char** argv) {
    // The window's process is a web engine of its own: it chooses its settings itself.
    velq::shell::configure_malloc(velq::shell::MallocSettingsFor::ThisProcess);
    velq::lib::run(argc, argv);
}
