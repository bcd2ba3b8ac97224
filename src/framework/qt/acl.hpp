#pragma once
// Which commands a page may call. The framework's own commands are named by key,
// "plugin:<plug-in>|<command>" ("plugin:event|listen"); every other name is a command of the
// program. A page's call is checked against the permission set before anything runs.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velq::shell {

// Local: a page the framework serves from the application scheme. Remote: anything else.
enum class PageContext { Local, Remote };

struct Grant {
    std::vector<std::string> windows;   // window label patterns ("*" matches any run of characters)
    std::vector<std::string> webviews;  // web-view label patterns
    PageContext context = PageContext::Local;
};

struct PermissionSet {
    // Every framework command that exists, granted or not.
    std::set<std::string, std::less<>> commands;
    std::map<std::string, std::vector<Grant>, std::less<>> allowed;
    std::map<std::string, std::vector<Grant>, std::less<>> denied;
    // With a manifest of its own, the program's commands need grants as well.
    bool app_manifest = false;
};

struct Caller {
    std::string window;
    std::string webview;
    PageContext context = PageContext::Local;
};

enum class Access {
    Program,    // hand the call to the program's command handler
    Framework,  // the framework answers it itself
    Refused,    // rejected with `error`
};

struct AccessDecision {
    Access access = Access::Refused;
    std::string error;
};

inline constexpr std::string_view kFrameworkCommandPrefix = "plugin:";

bool is_framework_command(std::string_view name);

// Matches a label against a pattern in which "*" stands for any run of characters.
bool label_matches(std::string_view pattern, std::string_view label);

// The decision for one call:
// - a page outside the local context gets nothing: "Command {} not allowed by ACL";
// - a framework command that does not exist: "Command {} not found";
// - a framework command without a matching grant, or with a matching denial:
//   "Command {} not allowed by ACL";
// - a program command goes to the program untested (unless the program has a manifest, in
//   which case it needs a grant like the framework's commands).
AccessDecision check_access(const PermissionSet& set, const Caller& caller, std::string_view command);

// Until the program gives its own: the event commands that the framework answers itself,
// granted to the page of the window "main".
PermissionSet default_permission_set();

inline constexpr std::string_view kListenCommand = "plugin:event|listen";
inline constexpr std::string_view kUnlistenCommand = "plugin:event|unlisten";

std::string not_found_error(std::string_view command);
std::string not_allowed_error(std::string_view command);

}  // namespace velq::shell
