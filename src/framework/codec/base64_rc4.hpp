#pragma once
// Byte codecs for peers that wrap their answers: standard base64 (RFC 4648) and the RC4
// stream cipher. Pure functions, safe from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace velq::codec {

// Strict standard base64: alphabet A-Z a-z 0-9 + /, "=" padding required and canonical (the
// length a multiple of 4, exactly the padding the last group needs, unused bits zero), no
// other character anywhere (no white space, no URL-safe "-" or "_"). None on any violation.
std::optional<std::string> base64_decode_strict(std::string_view text);

// Standard base64 with "=" padding.
std::string base64_encode(std::string_view bytes);

// RC4 with the standard key schedule; no keystream bytes are discarded. Encrypting and
// decrypting are the same operation. An empty key leaves the bytes unchanged.
std::string rc4(std::string_view key, std::string_view bytes);

}  // namespace velq::codec
