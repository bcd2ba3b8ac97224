#pragma once
// What the mode and node code needs from the application, passed in explicitly so the code
// runs the same for the program and for tests.

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "commands/controller/controller.hpp"

namespace velq::proxy_mode {

class ProfileReader;

// Not an aggregate on purpose: GCC 12 destroys an aggregate temporary written inside a
// co_await expression twice. Build a context as a named local and pass it by value.
struct ModeContext {
    ModeContext() = default;

    std::filesystem::path data_dir;     // holds the settings file
    std::filesystem::path config_path;  // the core configuration in use
    std::string secret;                 // the controller secret
    commands::ControllerTarget target;  // where controller requests go
    // Sends an application event with a JSON text payload; may be empty.
    std::function<void(std::string_view event, std::string payload_json)> emit_json;
    // Sets the tray's mode marks and rebuilds its node list for a mode name; must be set (the
    // program's top binds it to the tray seam, tests to their fake).
    std::function<void(std::string_view mode_name)> refresh_tray_nodes;
    // Reads the profile files and keeps their readings (groups.hpp); must be set: the program's
    // one is built at setup, a test builds its own on the stamp clock it holds.
    std::shared_ptr<ProfileReader> profiles;

    // *profiles; throws std::logic_error when it was not handed in.
    ProfileReader& profile_reader() const {
        if (!profiles) throw std::logic_error("missing seam: profile reader");
        return *profiles;
    }
};

}  // namespace velq::proxy_mode
