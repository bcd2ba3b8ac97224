#pragma once
// The core controller's secret.

#include <filesystem>
#include <string>

namespace velq::config {

// The "secret" of the core configuration at `config_path` when the document is a mapping and
// that value is a non-empty string (quoted or not; a non-standard tag counts as the value it
// carries, a number is not a string); otherwise a fresh random secret. Writes and logs nothing.
std::string controller_secret_from_config(const std::filesystem::path& config_path);

// 32 lowercase hexadecimal digits from 16 bytes of the operating system's secure generator.
std::string random_secret();

}  // namespace velq::config
