#pragma once
// Environment variables set for one scope, the earlier values put back at its end. Meant for
// variables read by a child process or before threads start: set them before the fixture's
// runtime exists, not while its threads run.

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velq::test {

class ScopedEnv {
public:
    ScopedEnv(const std::string& name, const std::string& value) : ScopedEnv({{name, value}}) {}
    ScopedEnv(std::initializer_list<std::pair<std::string, std::string>> vars)
        : ScopedEnv(std::vector<std::pair<std::string, std::string>>(vars)) {}
    explicit ScopedEnv(const std::vector<std::pair<std::string, std::string>>& vars) {
        for (const auto& [name, value] : vars) {
            const char* old = std::getenv(name.c_str());
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace velq::test
