#pragma once

#include <string>

#include "core.hpp"

namespace standin {

struct Options {
  std::string home;         // absolute home directory
  std::string config_path;  // absolute config file path (re-read on reload and SIGHUP)
  std::string ext_ctl;      // -ext-ctl override, empty when not given
  std::string secret;       // -secret override, empty when not given
};

// Runs the core on an already parsed configuration until a signal or the exit switch.
int run_core(const Options& opts, Config cfg);

// Reads and parses the configuration file (or text) the way start-up and reloads do.
std::expected<Config, std::string> load_config_file(const std::string& path, const std::string& home);

}  // namespace standin
