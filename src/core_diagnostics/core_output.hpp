#pragma once
// Redaction of the core's output, and the short history of it that error texts carry.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace velq::core_diagnostics {

inline constexpr std::size_t kRecentOutputMaxLines = 40;
inline constexpr std::size_t kRecentOutputMaxBytes = 8192;
inline constexpr std::size_t kRecentOutputMaxLineChars = 1024;

// Redacted core output lines, oldest first, within the bounds above. Not synchronised: the
// owner (the core state) guards it with its own mutex.
class RecentOutput {
public:
    const std::deque<std::string>& lines() const { return lines_; }
    // Sum of the lines' lengths in bytes.
    std::size_t bytes() const { return bytes_; }
    bool empty() const { return lines_.empty(); }
    void clear();

    // Appends one line as given, then drops the oldest lines while the buffer holds more than
    // the line or byte limit. Callers cut the line to its character limit first.
    void push_line(std::string line);

private:
    std::deque<std::string> lines_;
    std::size_t bytes_ = 0;
};

// Masks `secret` (when not empty) with "[redacted]", removes terminal colour sequences,
// replaces URLs (up to, not including, a closing ")", "]", "}", ".", ",", ";", ":", "!" or "?"
// at their end) with "[URL redacted]" and the values of password, passwd, secret, token,
// uuid, private-key and auth-str assignments with "[redacted]". Text that is not UTF-8 is
// decoded lossily first. Never fails.
std::string redact_core_output(std::string_view text, std::string_view secret);

// Redacts `text`, cuts it into lines (a CR before an LF is dropped, any other CR stays), skips
// blank lines, cuts each line to 1024 characters and appends them to `recent`.
void push_core_output(RecentOutput& recent, std::string_view text, std::string_view secret);

// `message`, then "\nRecent mihomo output:\n" and the buffered lines joined by line feeds;
// just `message` when the buffer is empty.
std::string with_core_output_tail(const RecentOutput& recent, std::string_view message);

}  // namespace velq::core_diagnostics
