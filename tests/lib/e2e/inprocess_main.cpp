// The program with its windows in its own process, on the web engine it links: the reference
// the window's own process is measured against.
#include "framework/qt/app.hpp"
#include "framework/qt/web/web_engine.hpp"
#include "lib/lib.hpp"

int main(int argc, char** argv) {
    velq::shell::configure_malloc();
    velq::lib::run(argc, argv, velq::shell::web_engine_windows);
}
