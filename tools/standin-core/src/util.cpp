#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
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

std::string rfc3339_nano(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(tp.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns_total / 1'000'000'000);
  long ns = static_cast<long>(ns_total % 1'000'000'000);
  if (ns < 0) {
    ns += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = date;
  if (ns != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09ld", ns);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char zone[16];
    const long a = off < 0 ? -off : off;
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    out += zone;
  }
  return out;
}

std::string new_uuid() {
  static std::mt19937_64 rng{std::random_device{}()};
  unsigned char b[16];
  for (int i = 0; i < 16; i += 8) {
    const uint64_t v = rng();
    for (int k = 0; k < 8; ++k) b[i + k] = static_cast<unsigned char>(v >> (8 * k));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char out[40];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

namespace {

std::string go_escape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out;
}

// Go's %q for valid UTF-8: printable text stays, control bytes are escaped.
std::string go_quote(const std::string& s) {
  std::string out = "\"";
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

bool needs_quoting(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    return !plain;
  });
}

bool colour_output() {
  const char* force = std::getenv("CLICOLOR_FORCE");
  if (force && std::string(force) != "0") return true;
  const char* cli = std::getenv("CLICOLOR");
  if (cli && std::string(cli) == "0") return false;
  return isatty(STDOUT_FILENO) != 0;
}

std::atomic<Level> g_level{Level::info};
void (*g_hook)(Level, const std::string&) = nullptr;

}  // namespace

std::string go_json(const nlohmann::json& j) { return go_escape(j.dump()) + "\n"; }
std::string go_json(const nlohmann::ordered_json& j) { return go_escape(j.dump()) + "\n"; }

namespace log {

void set_level(Level level) { g_level = level; }
Level level() { return g_level; }

void set_hook(void (*hook)(Level, const std::string&)) { g_hook = hook; }

void write(Level level, const std::string& msg) {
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
      auto hi = num(p.substr(dash + 1));
      if (!lo || !hi || *lo > *hi) return std::nullopt;
      out.ranges.emplace_back(*lo, *hi);
    }
  }
  return out;
}

}  // namespace standin
