/*
 * Decides whether a page's command call is refused, answered by the framework or handed to the
 * program. check_access tests the page context first, then the command name, then the denied and
 * allowed tables, whose label patterns go through label_matches. No state is kept here, so the
 * result depends only on the arguments.
 */
#include "framework/qt/acl.hpp"

#include <algorithm>

namespace velq::shell {

bool is_framework_command(std::string_view name) { return name.starts_with(kFrameworkCommandPrefix); }

bool label_matches(std::string_view pattern, std::string_view label) {
    // Iterative glob with backtracking to the last "*".
    std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
    while (l < label.size()) {
        // Tested before the literal case, so a "*" in the pattern stays a wildcard even where the
        // label holds a "*".
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = l;
        } else if (p < pattern.size() && pattern[p] == label[l]) {
            ++p;
            ++l;
        } else if (star != std::string_view::npos) {
            // The last star takes one more character and matching resumes after it: with "a*bc"
            // and "abbc", "c" fails on the second "b", so the star takes the first "b" and "bc"
            // then fits.
            p = star + 1;
            l = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::string not_found_error(std::string_view command) { return "Command " + std::string(command) + " not found"; }

std::string not_allowed_error(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

PermissionSet default_permission_set() {
    PermissionSet set;
    const Grant main{{"main"}, {}, PageContext::Local};
    for (std::string_view key : {kListenCommand, kUnlistenCommand}) {
        // Needed besides the grant: check_access reports a framework command missing from this set
        // as not found.
        set.commands.emplace(key);
        set.allowed[std::string(key)].push_back(main);
    }
    return set;
}

namespace {

bool grant_matches(const Grant& grant, const Caller& caller) {
    if (grant.context != caller.context) return false;
    auto any = [](const std::vector<std::string>& patterns, const std::string& label) {
        return std::any_of(patterns.begin(), patterns.end(),
                           [&](const std::string& pattern) { return label_matches(pattern, label); });
    };
    // One matching label of either kind is enough; a grant with both lists empty matches no
    // caller.
    return any(grant.windows, caller.window) || any(grant.webviews, caller.webview);
}

bool any_grant(const std::map<std::string, std::vector<Grant>, std::less<>>& table, std::string_view command,
               const Caller& caller) {
    auto it = table.find(command);
    if (it == table.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(),
                       [&](const Grant& grant) { return grant_matches(grant, caller); });
}

}  // namespace

AccessDecision check_access(const PermissionSet& set, const Caller& caller, std::string_view command) {
    if (caller.context != PageContext::Local) return {Access::Refused, not_allowed_error(command)};
    const bool framework = is_framework_command(command);
    if (framework && !set.commands.contains(command)) return {Access::Refused, not_found_error(command)};
    if (framework || set.app_manifest) {
        // A matching denial outweighs any grant, and a command without an entry in the allowed
        // table is refused.
        if (any_grant(set.denied, command, caller) || !any_grant(set.allowed, command, caller)) {
            return {Access::Refused, not_allowed_error(command)};
        }
    }
    return {framework ? Access::Framework : Access::Program, {}};
}

}  // namespace velq::shell
