#pragma once
// Preparations before the core runs: its configuration file read and checked, and the GeoIP
// database placed in the folder the core is given as its data folder.

#include <expected>
#include <string>
#include <string_view>

#include "framework/yaml/yaml.hpp"

namespace velq::shell {
class Application;
}

namespace velq::clash {

// The parsed configuration at `path`, which must be a mapping with the keys "port",
// "socks-port", "external-controller" and "secret" (values not examined). Failures:
// "config.yaml not readable: {}", "invalid config.yaml: {}", "config.yaml missing {}" with
// the first absent key.
std::expected<yaml::Value, std::string> load_core_config(std::string_view path);

// The key check of load_core_config on a document already read: the document itself, or
// "config.yaml missing {}".
std::expected<yaml::Value, std::string> check_core_config(yaml::Value document);

// Copies "resources/Country.mmdb" of the resource folder into data_folder when nothing
// exists there under that name yet; an installed program has the bundle's resources/ in
// <prefix>/share/velquarrine (framework/qt/paths.hpp). Never fails: problems are logged as warnings
// ("resolve Country.mmdb: {}", "copy Country.mmdb: {}"); a bundle without a readable
// database is reported once per application, a failed write into data_folder every time. The
// copy goes through a staging file, so an interrupted copy never leaves a partial database
// that would be kept.
void install_geoip_db(const shell::Application& app, std::string_view data_folder);

}  // namespace velq::clash
