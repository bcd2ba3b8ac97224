#pragma once
// Content-policy hashes of inline scripts: SHA-256, standard base64, and the inline scripts
// of an HTML page as the browser hashes them.

#include <string>
#include <string_view>
#include <vector>

namespace velq::assets {

// The 32 raw bytes of the SHA-256 digest.
std::string sha256(std::string_view data);

// "'sha256-<base64 of the digest>'" as a content policy names an allowed script.
std::string csp_sha256(std::string_view text);

// The text of every <script> element without a "src" attribute, in document order.
std::vector<std::string> inline_scripts(std::string_view html);

}  // namespace velq::assets
