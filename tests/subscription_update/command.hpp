#pragma once
// Runs a command of the program's table as the page would send it: the arguments go through
// the table's conversion first.

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/qt/command.hpp"
#include "lib/dispatcher.hpp"

namespace velq::subscription_update::testing {

template <class Fixture>
lib::CommandResult invoke(Fixture& f, std::string_view name, nlohmann::json args) {
    const auto* spec = lib::find_command(lib::command_table(), name);
    if (spec == nullptr) return std::unexpected("no command " + std::string(name));
    shell::CommandRequest request(std::string(name), std::make_shared<const nlohmann::json>(std::move(args)),
                                  shell::Responder(std::string(name), [](auto&&...) {}));
    auto converted = lib::convert_args(*spec, request);
    if (!converted) return std::unexpected(std::move(converted.error()));
    return f.run(spec->body(f.app(), std::move(*converted)));
}

}  // namespace velq::subscription_update::testing
