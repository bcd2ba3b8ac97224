/*
 * Configures malloc first, then hands over to run_view, which never returns.
 */
#include "framework/qt/app.hpp"
#include "lib/view.hpp"

int main(int argc, char** argv) {
    velq::shell::configure_malloc();
    velq::lib::run_view(argc, argv);
}
