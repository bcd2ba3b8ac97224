// Apart from the requests so that code without the application (benchmarks, tools) can link
// the controller client alone.
#include "commands/controller.hpp"

#include "config/app_state.hpp"
#include "framework/qt/app.hpp"

namespace velq::commands {

std::string controller_secret(const shell::Application& app) { return app.fetch<config::AppState>().secret.get(); }

}  // namespace velq::commands
