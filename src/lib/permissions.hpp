#pragma once
// What the web interface's page may do: the permission set of the window "main" and the
// content security policy of the pages that the app scheme serves.
//
// The page calls every program command and follows the program's events with the two event
// commands; of the framework's other commands it gets none: nothing starts a process, opens
// a file path or downloads or installs an update from the page.

#include <string>
#include <string_view>
#include <vector>

#include "framework/assets/web_asset_table.hpp"
#include "framework/qt/acl.hpp"

namespace velq::lib {

// Every framework command key, granted or not ("plugin:shell|kill", ...), so that a call to
// one of them is refused as not allowed rather than as missing.
const std::vector<std::string>& framework_command_keys();

// The set handed to the shell: the framework's commands above, "plugin:event|listen" and
// "plugin:event|unlisten" granted to the window "main" in the local context, no manifest
// of the program's own (its commands are not tested).
shell::PermissionSet permission_set();

// The policy of every page: scripts of the app itself and the inline scripts by their hashes,
// the app's own styles and fonts, images from the app and data: addresses, connections to
// the app and the core's controller; nothing else (no frames, objects, forms, base change).
std::string content_policy(const assets::WebAssetTable& table);

}  // namespace velq::lib
