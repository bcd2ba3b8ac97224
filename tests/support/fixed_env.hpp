#pragma once
// A fixed set of environment variables, for code that reads the environment through a lookup
// it is handed; the names may come as text or as C strings.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velq::test {

inline auto env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

}  // namespace velq::test
