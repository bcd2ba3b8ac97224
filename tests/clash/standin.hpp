#pragma once
// A configuration for the stand-in core on free loopback ports, written where the program
// keeps its core configuration (data_dir/clash-configs/config.yaml). The program starts the
// core and reads these ports from the file, so they are chosen here, not by the core.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "clash/core_process.hpp"
#include "clash/probe.hpp"
#include "framework/process/launcher.hpp"
#include "../support/core_fixture.hpp"
#include "lib/contexts/contexts.hpp"

namespace velq::clash::testing {

class StandinConfig {
public:
    explicit StandinConfig(const std::filesystem::path& data_dir, std::string secret = "standin-secret-42",
                           std::string extra_yaml = {})
        : secret_(std::move(secret)),
          config_path_(data_dir / "clash-configs" / "config.yaml"),
          http_port_(free_port()),
          socks_port_(free_port()),
          controller_port_(free_port()) {
        write_file(config_path_, fmt::format("port: {}\nsocks-port: {}\nmode: rule\nlog-level: info\n"
                                             "external-controller: 127.0.0.1:{}\nsecret: \"{}\"\n"
                                             "proxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n{}",
                                             http_port_, socks_port_, controller_port_, secret_, extra_yaml));
    }

    const std::string& secret() const { return secret_; }
    const std::filesystem::path& config_path() const { return config_path_; }
    std::uint16_t http_port() const { return http_port_; }
    std::uint16_t socks_port() const { return socks_port_; }
    std::string controller_base() const { return fmt::format("http://127.0.0.1:{}", controller_port_); }
    ProbeTarget target() const { return ProbeTarget(controller_base(), {http_port_, socks_port_}); }

private:
    std::string secret_;
    std::filesystem::path config_path_;
    std::uint16_t http_port_;
    std::uint16_t socks_port_;
    std::uint16_t controller_port_;
};

// The fixture with the stand-in core installed as "mihomo" and a configuration written for it;
// the application and the core share `secret`.
class StandinFixture : public CoreFixture {
public:
    explicit StandinFixture(std::string secret = "standin-secret-42")
        : CoreFixture(velq::clash::testing::fake_proxy(), secret, Sidecar::Standin), standin_(dir().path(), secret) {}

    const StandinConfig& standin() const { return standin_; }
    // Starts the child on the data folder and the stand-in's configuration.
    std::expected<void, std::string> spawn() {
        return spawn_core(lib::core_context(app()), dir().path().string(), standin_.config_path().string());
    }

private:
    StandinConfig standin_;
};

}  // namespace velq::clash::testing
