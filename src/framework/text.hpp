#pragma once
// Text helpers for UTF-8 data that comes from outside (core output, files, peers).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velq::text {

// Decodes bytes as UTF-8, replacing each maximal invalid subpart with one U+FFFD
// (the substitution practice of the Unicode standard, as browsers and most runtimes do).
std::string from_utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of one scalar value.
void append_utf8(std::string& out, char32_t c);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Length of the well-formed UTF-8 sequence that starts at bytes[i] (1 for ASCII), or 0 when
// none starts there: no overlong forms, no surrogates, nothing above U+10FFFF. i < size.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i);

// Unicode White_Space property.
bool is_whitespace(char32_t c);

// Removes leading and trailing Unicode white space. Input must be valid UTF-8.
std::string_view trim(std::string_view utf8);

// True when the text is empty or only Unicode white space. Input must be valid UTF-8.
bool is_blank(std::string_view utf8);

// The first `n` Unicode scalar values of the text (all of it when shorter).
// Input must be valid UTF-8.
std::string_view take_chars(std::string_view utf8, std::size_t n);

// Number of Unicode scalar values. Input must be valid UTF-8.
std::size_t char_count(std::string_view utf8);

// ASCII case folding: only 'A' to 'Z' change, every other byte (UTF-8 included) stays.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);

// True when the texts are equal after ascii_lower.
bool iequals(std::string_view a, std::string_view b);

// The value of one hexadecimal digit (either case), or -1.
int hex_value(char c);

// Decodes "%XX" escapes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// One argument for a Windows command line, quoted so that the C runtime's parser (and
// CommandLineToArgvW) gives it back unchanged: left as it is when it needs no quotes, else in
// double quotes with the backslashes before a quote doubled.
std::string quote_windows_arg(std::string_view arg);

// A port written in decimal digits only (leading zeros allowed), 0 to 65535; anything else
// is nothing. Callers that refuse 0, a sign or long forms say so themselves.
std::optional<std::uint16_t> parse_port(std::string_view digits);

}  // namespace velq::text
