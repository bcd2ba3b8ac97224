/*
 * Builds the application state from the files of one data folder and reaches that state and the
 * runtime through the application's registry. build_app_state() and load_app_state() only create
 * the state, so the caller must register it before the settings functions that take an Application
 * can fetch it.
 */
#include "config/app_state/app_state.hpp"

#include <nlohmann/json.hpp>

#include "config/secret.hpp"
#include "config/settings.hpp"
#include "framework/qt/app.hpp"
#include "framework/runtime/runtime.hpp"

namespace velq::config {
namespace fs = std::filesystem;

// Members are initialised in declaration order, so config_path and settings read the finished
// data_dir member; declaring either above data_dir would make them read an unconstructed path.
AppState::AppState(fs::path data_dir_in, std::string secret_in, bool hold_proxy_in, bool pending_auto_connect_in)
    : data_dir(std::move(data_dir_in)),
      config_path(core_config_path(data_dir)),
      settings(data_dir),
      secret(std::move(secret_in)),
      hold_proxy(hold_proxy_in),
      pending_auto_connect(pending_auto_connect_in) {}

std::shared_ptr<AppState> build_app_state(const fs::path& data_dir) {
    // Without a usable secret in the configuration, two states built from the same folder get
    // different random secrets.
    std::string secret = controller_secret_from_config(core_config_path(data_dir));
    // The two flags are read independently: each read goes to the disk.
    const bool hold_proxy = read_settings_flag(data_dir, "holdProxy");
    const bool pending_auto_connect = read_settings_flag(data_dir, "autoConnect");
    return std::make_shared<AppState>(data_dir, std::move(secret), hold_proxy, pending_auto_connect);
}

std::expected<std::shared_ptr<AppState>, std::string> load_app_state(const shell::Application& app) {
    auto data_dir = app.data_dir();
    if (!data_dir) return std::unexpected("app_data_dir must resolve: " + data_dir.error());
    return build_app_state(*data_dir);
}

nlohmann::json load_settings_json(const shell::Application& app) {
    return load_settings_json(app.fetch<AppState>().data_dir);
}

std::expected<void, std::string> save_settings_json(const shell::Application& app, const nlohmann::json& value) {
    // AppState::settings is not told of this write; its next load finds out through the file's
    // changed stamp.
    return save_settings_json(app.fetch<AppState>().data_dir, value);
}

void register_runtime(const shell::Application& app, rt::Runtime& runtime) {
    // Not owned: the registry must not keep the runtime alive, nor end it.
    app.register_state<rt::Runtime>(std::shared_ptr<rt::Runtime>(&runtime, [](rt::Runtime*) {}));
}

rt::Runtime& app_runtime(const shell::Application& app) {
    if (auto* registered = app.try_fetch<rt::Runtime>()) return *registered;
    if (auto* current = rt::Runtime::current()) return *current;
    return app.fetch<rt::Runtime>();  // aborts: no runtime at all
}

}  // namespace velq::config
