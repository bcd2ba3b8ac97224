/*
 * Turns values into the exact text the core emits and reads text back into values: timestamps,
 * quoted strings, JSON, log lines and status ranges. Log lines and JsonWriter share the same time
 * helpers, so both spell a moment the same way. JsonWriter claims room for the longest possible
 * result, writes through a raw pointer and then hands back what it did not use. A log message goes
 * to the hook first, then through the level filter, then to stdout; the level and the hook are
 * process-wide. Text that cannot be parsed comes back as nullopt.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include "core.hpp"

namespace standin {

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Returns nullopt on failure with errno still describing the failed call. The size from fstat only
// sets the reservation; the loop reads until end of file, so a file that reports size 0 or grows
// meanwhile is still read.
std::optional<std::string> read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read's error is kept across it.
      const int err = errno;
      ::close(fd);
      errno = err;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Case does not matter, but the word must be complete: "WARNING" matches and "warn" does not.
// "fatal" is not accepted, although level_name can print it.
std::optional<Level> parse_level(std::string_view text) {
  const std::string t = to_lower(text);
  if (t == "debug") return Level::debug;
  if (t == "info") return Level::info;
  if (t == "warning") return Level::warning;
  if (t == "error") return Level::error;
  if (t == "silent") return Level::silent;
  return std::nullopt;
}

std::string level_name(Level level) {
  switch (level) {
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::warning: return "warning";
    case Level::error: return "error";
    case Level::fatal: return "fatal";
    case Level::silent: return "silent";
  }
  return "info";
}

namespace {

// Whole seconds and the nanoseconds past them, also before 1970.
std::pair<std::time_t, long> split_time(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(tp.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns_total / 1'000'000'000);
  long ns = static_cast<long>(ns_total % 1'000'000'000);
  // Division truncates toward zero, so times before 1970 leave a negative remainder. One
  // nanosecond before the epoch gives 0 and -1, which becomes second -1 plus 999999999 ns.
  if (ns < 0) {
    ns += 1'000'000'000;
    --secs;
  }
  return {secs, ns};
}

// The local date ("2006-01-02T15:04:05") and zone ("Z", "+08:00") of a second.
void local_second(std::time_t secs, std::string& date, std::string& zone) {
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  date.assign(buf, std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm));
  const long off = tm.tm_gmtoff;
  const long a = off < 0 ? -off : off;
  if (off == 0) {
    zone = "Z";
  } else {
    // tm_gmtoff is in seconds east of UTC: -12600 gives a = 12600 and prints "-03:30".
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    zone = buf;
  }
}

// ".5", ".123456789": nanoseconds with trailing zeros trimmed, nothing for 0. Returns the end.
char* write_fraction(char* p, long ns) {
  if (ns == 0) return p;
  p[0] = '.';
  // Fills nine digits from the right, so p needs room for ten bytes and ns must be below one
  // second. 500000000 becomes ".500000000" and is cut to ".5"; the trimming loop stops because a
  // nonzero ns has a nonzero digit.
  for (int i = 9; i >= 1; --i, ns /= 10) p[i] = static_cast<char>('0' + ns % 10);
  int len = 10;
  while (p[len - 1] == '0') --len;
  return p + len;
}

}  // namespace

std::string rfc3339_nano(std::chrono::system_clock::time_point tp) {
  const auto [secs, ns] = split_time(tp);
  std::string date, zone;
  local_second(secs, date, zone);
  char frac[10];
  return date + std::string(frac, write_fraction(frac, ns)) + zone;
}

std::string new_uuid() {
  static std::mt19937_64 rng{std::random_device{}()};
  unsigned char b[16];
  for (int i = 0; i < 16; i += 8) {
    const uint64_t v = rng();
    for (int k = 0; k < 8; ++k) b[i + k] = static_cast<unsigned char>(v >> (8 * k));
  }
  // Sets the version 4 and variant bits of a random UUID: 0xff becomes 0x4f in byte 6 and 0xbf in
  // byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char out[40];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

std::string go_quote(std::string_view s) {
  std::string out = "\"";
  // The loop variable is unsigned so that bytes from 0x80 up are not taken for control characters;
  // they are copied unchanged, while 0x1b becomes \x1b.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

namespace {

bool needs_quoting(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    return !plain;
  });
}

bool colour_output() {
  const char* force = std::getenv("CLICOLOR_FORCE");
  // CLICOLOR_FORCE is tested first, so it wins over both CLICOLOR=0 and output that is not a
  // terminal.
  if (force && std::string(force) != "0") return true;
  const char* cli = std::getenv("CLICOLOR");
  if (cli && std::string(cli) == "0") return false;
  return isatty(STDOUT_FILENO) != 0;
}

std::atomic<Level> g_level{Level::info};
void (*g_hook)(Level, const std::string&) = nullptr;

// What a byte at the start of a character means to a JSON string: `len` bytes copied as they
// are (the bytes after the first in [lo, hi], then in [80, bf]) or, with len 0, an escape:
// `esc` after a backslash, 'u' for \u00XX, 0 for an invalid UTF-8 byte.
struct ByteRule {
  unsigned char len = 0, lo = 0x80, hi = 0xbf;
  char esc = 0;
};

constexpr auto kByteRules = [] {
  std::array<ByteRule, 256> t{};
  for (int c = 0; c < 0x80; ++c) t[c].len = 1;
  for (int c = 0; c < 0x20; ++c) t[c] = {0, 0, 0, 'u'};
  constexpr std::string_view escaped = "\b\f\n\r\t\"\\<>&", as = "bfnrt\"\\uuu";
  for (size_t i = 0; i < escaped.size(); ++i) t[static_cast<unsigned char>(escaped[i])] = {0, 0, 0, as[i]};
  for (int c = 0xc2; c <= 0xdf; ++c) t[c].len = 2;
  for (int c = 0xe0; c <= 0xef; ++c) t[c].len = 3;
  for (int c = 0xf0; c <= 0xf4; ++c) t[c].len = 4;
  t[0xe0].lo = 0xa0;  // no overlong forms
  t[0xed].hi = 0x9f;  // no surrogates
  t[0xf0].lo = 0x90;
  t[0xf4].hi = 0x8f;  // nothing above U+10FFFF
  return t;
}();

}  // namespace

void JsonWriter::grow(size_t n) {
  // The room is not cleared: every byte of it is written before it counts.
  buf_.resize_and_overwrite(std::max(buf_.size() * 2, len_ + n), [](char*, size_t size) { return size; });
}

JsonWriter& JsonWriter::key(std::string_view k) {
  str(k);
  *room(1) = ':';
  // The value that follows belongs to this key, so no comma may come between them.
  comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::str(std::string_view s) {
  separate();
  // An escape is at most six bytes; what is left unused is given back at the end.
  const size_t most = s.size() * 6 + 2;
  // The pointer stays good only while the buffer does not grow, so all the room is claimed before
  // the first byte is written.
  char* const start = room(most);
  char* p = start;
  *p++ = '"';
  const auto* q = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = q + s.size();
  const auto* copied = q;  // bytes before this are in the output
  const auto copy_to = [&](const unsigned char* stop) {
    std::memcpy(p, copied, static_cast<size_t>(stop - copied));
    p += stop - copied;
  };
  while (q < end) {
    const ByteRule r = kByteRules[*q];
    if (r.len == 1) {
      ++q;
      continue;
    }
    if (r.len > 1 && static_cast<size_t>(end - q) >= r.len && q[1] >= r.lo && q[1] <= r.hi &&
        (r.len < 3 || (q[2] & 0xc0) == 0x80) && (r.len < 4 || (q[3] & 0xc0) == 0x80)) {
      q += r.len;
      continue;
    }
    copy_to(q);
    *p++ = '\\';
    if (r.esc == 0) {
      p = std::copy_n("ufffd", 5, p);
    } else if (r.esc == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      p = std::copy_n("u00", 3, p);
      *p++ = kHex[*q >> 4];
      *p++ = kHex[*q & 0xf];
    } else {
      *p++ = r.esc;
    }
    copied = ++q;
  }
  copy_to(end);
  *p++ = '"';
  len_ -= static_cast<size_t>(start + most - p);
  return *this;
}

JsonWriter& JsonWriter::num(long long n) {
  // The longest value, the minimum long long, takes 20 characters. to_chars writes no terminator,
  // so the length comes from res.ptr.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, n);
  return scalar(std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
}

JsonWriter& JsonWriter::time(std::chrono::system_clock::time_point tp) {
  const auto [secs, ns] = split_time(tp);
  // Date and zone are cached per second, so local_second runs only when the slot holds another
  // second. An empty date marks an unused slot, because secs 0 is itself a valid time.
  Second& second = seconds_[static_cast<size_t>(secs) % seconds_.size()];
  if (second.date.empty() || second.secs != secs) {
    local_second(secs, second.date, second.zone);
    second.secs = secs;
  }
  separate();
  // Twelve covers two quotes and a fraction of at most ten bytes.
  const size_t most = second.date.size() + second.zone.size() + 12;
  char* const start = room(most);
  char* p = start;
  *p++ = '"';
  p = std::copy(second.date.begin(), second.date.end(), p);
  p = write_fraction(p, ns);
  p = std::copy(second.zone.begin(), second.zone.end(), p);
  *p++ = '"';
  len_ -= static_cast<size_t>(start + most - p);
  return *this;
}

std::string JsonWriter::body() {
  *room(1) = '\n';
  // The buffer is larger than its content; only the first len_ bytes were written.
  buf_.resize(len_);
  len_ = 0;
  comma_ = false;
  return std::move(buf_);
}

std::string go_json(const nlohmann::json& j) { return JsonWriter().tree(j).body(); }
std::string go_json(const nlohmann::ordered_json& j) { return JsonWriter().tree(j).body(); }

namespace log {

void set_level(Level level) { g_level = level; }
Level level() { return g_level; }

void set_hook(void (*hook)(Level, const std::string&)) { g_hook = hook; }

void write(Level level, const std::string& msg) {
  // The hook runs before the level filter, so it also gets messages that stdout leaves out. Fatal
  // messages skip the hook and are printed even at silent.
  if (g_hook && level != Level::fatal) g_hook(level, msg);
  if (level != Level::fatal && (g_level == Level::silent || level < g_level)) return;
  const std::string ts = rfc3339_nano(std::chrono::system_clock::now());
  std::string line;
  if (colour_output()) {
    int colour = 36;
    std::string tag = "INFO";
    switch (level) {
      case Level::debug:
        colour = 37;
        tag = "DEBU";
        break;
      case Level::warning:
        colour = 33;
        tag = "WARN";
        break;
      case Level::error:
        colour = 31;
        tag = "ERRO";
        break;
      case Level::fatal:
        colour = 31;
        tag = "FATA";
        break;
      default: break;
    }
    char head[64];
    std::snprintf(head, sizeof head, "\x1b[%dm%s\x1b[0m", colour, tag.c_str());
    std::string padded = msg;
    if (padded.size() < 44) padded.append(44 - padded.size(), ' ');
    line = std::string(head) + "[" + ts + "] " + padded + " \n";
  } else {
    line = "time=\"" + ts + "\" level=" + level_name(level) + " msg=" + (needs_quoting(msg) ? go_quote(msg) : msg) +
           "\n";
  }
  // The line goes out in one call so that its parts stay together, and the flush makes it appear
  // at once when stdout is a pipe.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void fatal(const std::string& m) {
  write(Level::fatal, m);
  std::exit(1);
}

}  // namespace log

bool ExpectedStatus::matches(int status) const {
  if (ranges.empty()) return true;
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const auto& r) { return status >= r.first && status <= r.second; });
}

std::string ExpectedStatus::text() const {
  if (ranges.empty()) return "*";
  std::string out;
  for (const auto& [lo, hi] : ranges) {
    if (!out.empty()) out += "/";
    out += std::to_string(lo);
    if (hi != lo) out += "-" + std::to_string(hi);
  }
  return out;
}

// Empty ranges mean any status, while nullopt means malformed text. "200-299/404" gives {200,299}
// and {404,404}; a comma separates as well as a slash, though text() writes only slashes.
std::optional<ExpectedStatus> parse_expected(const std::string& text) {
  ExpectedStatus out;
  if (text.empty() || text == "*") return out;
  std::string cur;
  std::vector<std::string> parts;
  for (char c : text) {
    if (c == '/' || c == ',') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  if (parts.size() > 28) return std::nullopt;
  auto num = [](const std::string& s) -> std::optional<int> {
    // Three digits at most keep stoi in range. The empty part left by "200/" is refused here,
    // which fails the whole text.
    if (s.empty() || s.size() > 3) return std::nullopt;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    return std::stoi(s);
  };
  for (const auto& p : parts) {
    const auto dash = p.find('-');
    if (dash == std::string::npos) {
      auto v = num(p);
      if (!v) return std::nullopt;
      out.ranges.emplace_back(*v, *v);
    } else {
      auto lo = num(p.substr(0, dash));
      // Everything after the first dash is the upper bound, so a second dash reaches num as a
      // non-digit or as excess length and is refused.
      auto hi = num(p.substr(dash + 1));
      if (!lo || !hi || *lo > *hi) return std::nullopt;
      out.ranges.emplace_back(*lo, *hi);
    }
  }
  return out;
}

}  // namespace standin
