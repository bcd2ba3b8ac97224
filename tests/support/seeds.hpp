#pragma once
// The seeds a seeded test runs. A plain run takes the test's fixed seed and the seeds that once
// found a fault (kept as regression rows), so every run of the suite gives the same answer. The
// test's variable picks otherwise: a number runs that seed alone, "random" one fresh seed
// (`make explore` runs the models so, many times, and prints any seed that fails).

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace velq::test {

inline std::vector<std::uint64_t> seeds_of_run(const char* variable, std::uint64_t fixed,
                                               std::initializer_list<std::uint64_t> regressions) {
    std::vector<std::uint64_t> seeds;
    const char* chosen = std::getenv(variable);
    if (chosen != nullptr && std::string_view(chosen) == "random") {
        seeds.push_back(std::random_device{}());
    } else if (chosen != nullptr && *chosen != '\0') {
        seeds.push_back(std::strtoull(chosen, nullptr, 10));
    } else {
        seeds.push_back(fixed);
        seeds.insert(seeds.end(), regressions);
    }
    for (const auto seed : seeds)
        std::cout << "running seed " << seed << "; " << variable << "=" << seed << " runs it alone\n";
    std::cout << std::flush;
    return seeds;
}

}  // namespace velq::test
