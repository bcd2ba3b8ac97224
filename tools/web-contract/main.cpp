// Writes what the web interface's tests check the page against, taken from the program itself:
// every command with the argument keys its table entry reads, and the pages' content policy
// (without the hashes of a page's inline scripts and styles, which depend on the page).
//
//   velq_web_contract <output .json>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/assets/web_asset_table.hpp"
#include "framework/files.hpp"
#include "lib/dispatcher.hpp"
#include "lib/permissions.hpp"

int main(int argc, char** argv) {
    using nlohmann::json;
    if (argc != 2) {
        std::fprintf(stderr, "usage: velq_web_contract <output .json>\n");
        return 2;
    }
    json commands = json::object();
    for (const velq::lib::CommandSpec& spec : velq::lib::command_table()) {
        json keys = json::array();
        for (const velq::lib::ArgSpec& arg : spec.args) keys.push_back(std::string(arg.key));
        commands[std::string(spec.name)] = std::move(keys);
    }
    // Answered by the dispatcher itself, without arguments.
    for (std::string_view name : velq::lib::command_names()) {
        if (!commands.contains(std::string(name))) commands[std::string(name)] = json::array();
    }
    const json contract = {{"commands", commands},
                           {"contentPolicy", velq::lib::content_policy(velq::assets::WebAssetTable{})}};
    const auto written = velq::files::replace_file(velq::files::path_from_utf8(argv[1]), contract.dump(2) + "\n",
                                                   ".part");
    if (!written) {
        std::fprintf(stderr, "velq_web_contract: cannot write %s: %s\n", argv[1],
                     written.error().code.message().c_str());
        return 1;
    }
    return 0;
}
