#pragma once
// The core's YAML library in a small program (yaml_oracle, built by the ctest fixture
// yaml_oracle_build): what it makes of each file, as one JSON line per file.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velq::subscription::testing {

// {"value": typed tree, "tags": [[path, tag]...]} or {"error": text}, a file each.
inline std::vector<nlohmann::json> read_with_core_library(const std::vector<std::filesystem::path>& files) {
    const std::filesystem::path oracle = VELQ_YAML_ORACLE;
    if (!std::filesystem::exists(oracle)) {
        ADD_FAILURE() << oracle << " is missing: ctest builds it in yaml_oracle_build (go, scripts/setup)";
        return {};
    }
    // A few hundred files a run, so that no command line grows past the system's limit.
    std::string out;
    for (std::size_t start = 0; start < files.size(); start += 500) {
        std::string command = oracle.string();
        for (std::size_t i = start; i < std::min(files.size(), start + 500); ++i)
            command += " '" + files[i].string() + "'";
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) {
            ADD_FAILURE() << "cannot run " << oracle;
            return {};
        }
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        EXPECT_EQ(::pclose(pipe), 0) << oracle;
    }
    std::vector<nlohmann::json> docs;
    for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        docs.push_back(nlohmann::json::parse(out.substr(start, end - start)));
    }
    EXPECT_EQ(docs.size(), files.size());
    docs.resize(files.size());
    return docs;
}

}  // namespace velq::subscription::testing
