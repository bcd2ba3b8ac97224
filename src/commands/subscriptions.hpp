#pragma once
// The subscription list "subscriptions.json" in the "mirvek-configs" folder: a placeholder
// that nothing else in the program reads ({"subscriptions": [{"fileName", "url"}]}).
//
//   add_subscription     appends {"fileName": url, "url": url} and answers
//                        {"ok": true, "stub": true}; a missing, unreadable or non-JSON file
//                        starts again from {"subscriptions": []}, JSON null counts as {}
//   delete_subscription  answers {"name": name, "ok": true, "stub": true}; touches nothing
//
// The file is written pretty-printed (two spaces, keys in byte order, UTF-8, no final line
// break) through a staging file and a rename. Calls of add_subscription run one after the
// other, so that no entry is lost. A file whose top level is another JSON value, or whose
// "subscriptions" is not an array, is left as it is and the call fails with
// "subscription list {path} holds no list of subscriptions". Other failures are the operating
// system's texts.

#include <filesystem>
#include <string>

#include "commands/answer.hpp"

namespace velq::commands {

// data_dir / "mirvek-configs" / "subscriptions.json"
std::filesystem::path subscriptions_path(const std::filesystem::path& data_dir);

CommandAnswer add_subscription(const std::filesystem::path& data_dir, const std::string& url);
nlohmann::json delete_subscription(const std::string& name);

}  // namespace velq::commands
