#pragma once
// The shared objects mapped into this process whose path holds a given text: what a test reads
// to tell whether a library or plugin has been loaded yet.

#include <link.h>

#include <set>
#include <string>
#include <string_view>

namespace velq::test {

inline std::set<std::string> loaded_objects(std::string_view part) {
    struct Scan {
        std::string_view part;
        std::set<std::string> found;
    } scan{part, {}};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* s = static_cast<Scan*>(data);
            const std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            if (name.find(s->part) != std::string_view::npos) s->found.emplace(name);
            return 0;
        },
        &scan);
    return scan.found;
}

}  // namespace velq::test
