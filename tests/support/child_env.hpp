#pragma once
// The environment a test hands to a child it starts: this process's own, without the names that
// start with `drop_prefix` and those in `drop_names`, with `set` laid over it (a set name replaces
// the inherited one). Built before the fork, so that the child only execs; envp() stays valid
// while the object lives.

#include <algorithm>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace velq::test {

class ChildEnv {
public:
    template <class Pairs = std::map<std::string, std::string>>
    explicit ChildEnv(const Pairs& set = {}, std::string_view drop_prefix = {},
                      std::initializer_list<std::string_view> drop_names = {}) {
        std::map<std::string, std::string> vars;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            const auto eq = entry.find('=');
            if (eq == std::string_view::npos) continue;
            if (!drop_prefix.empty() && entry.starts_with(drop_prefix)) continue;
            const auto name = entry.substr(0, eq);
            if (std::find(drop_names.begin(), drop_names.end(), name) != drop_names.end()) continue;
            vars.insert_or_assign(std::string(name), std::string(entry.substr(eq + 1)));
        }
        for (const auto& [name, value] : set) vars.insert_or_assign(name, value);
        for (auto& [name, value] : vars) entries_.push_back(name + "=" + value);
        for (auto& entry : entries_) pointers_.push_back(entry.data());
        pointers_.push_back(nullptr);
    }
    ChildEnv(const ChildEnv&) = delete;
    ChildEnv& operator=(const ChildEnv&) = delete;

    char** envp() { return pointers_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

}  // namespace velq::test
