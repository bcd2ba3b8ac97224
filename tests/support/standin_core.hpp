#pragma once
// The stand-in core run by a test itself on a configuration file, talked to directly. Its
// controller address is the one the core reports ("RESTful API listening at: ..."), so a
// configuration may ask for port 0 and no test races another for a free port.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "standin_process.hpp"

namespace velq::test {

class StandinCore {
public:
    // Starts the core on `config` (its home is the config's folder, its output "core.log"
    // there) and waits until the controller serves the GLOBAL group. Failures throw.
    StandinCore(const std::filesystem::path& config, std::string secret);
    ~StandinCore();
    StandinCore(const StandinCore&) = delete;
    StandinCore& operator=(const StandinCore&) = delete;

    // "http://<address the core reported>".
    const std::string& base_url() const { return base_url_; }
    // Requests straight to the controller. Failures throw.
    nlohmann::json get(std::string_view path) const;
    void put(std::string_view path, const nlohmann::json& body) const;
    std::string output() const;

private:
    std::filesystem::path log_;
    std::string secret_;
    std::string base_url_;
    std::unique_ptr<StandinProcess> process_;
};

}  // namespace velq::test
