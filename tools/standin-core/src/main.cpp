// Stand-in for the mihomo core, used by tests and the development run only.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>

#include "server.hpp"

namespace fs = std::filesystem;
using namespace standin;

namespace {

// The parser and the usage text both work from this record. A null env means that no environment
// variable can preset the flag, and boolean decides whether the parser may take the next argument
// as the flag's value.
struct FlagDef {
  const char* name;
  bool boolean;
  const char* env;
  const char* usage;
};

const FlagDef kFlags[] = {
    {"config", false, "CLASH_CONFIG_STRING", "specify base64-encoded configuration string"},
    {"d", false, "CLASH_HOME_DIR", "set configuration directory"},
    {"ext-ctl", false, "CLASH_OVERRIDE_EXTERNAL_CONTROLLER", "override external controller address"},
    {"ext-ctl-pipe", false, "CLASH_OVERRIDE_EXTERNAL_CONTROLLER_PIPE", "override external controller pipe address"},
    {"ext-ctl-unix", false, "CLASH_OVERRIDE_EXTERNAL_CONTROLLER_UNIX", "override external controller unix address"},
    {"ext-ui", false, "CLASH_OVERRIDE_EXTERNAL_UI_DIR", "override external ui directory"},
    {"f", false, "CLASH_CONFIG_FILE", "specify configuration file"},
    {"m", true, nullptr, "set geodata mode"},
    {"secret", false, "CLASH_OVERRIDE_SECRET", "override secret for RESTful API"},
    {"t", true, nullptr, "test configuration and exit"},
    {"v", true, nullptr, "show current version of mihomo"},
};

void usage(const char* argv0) {
  std::string out = std::string("Usage of ") + argv0 + ":\n";
  for (const auto& f : kFlags) {
    out += std::string("  -") + f.name + (f.boolean ? "" : " string") + "\n    \t" + f.usage + "\n";
  }
  std::fputs(out.c_str(), stderr);
}

// Exits with status 2, as Go's flag package does on a bad command line. Since it does not return,
// parse_flags can use the looked-up definition and the parsed value right after its checks.
[[noreturn]] void flag_error(const char* argv0, const std::string& text) {
  std::fputs((text + "\n").c_str(), stderr);
  usage(argv0);
  std::exit(2);
}

// Accepts just the spellings of Go's strconv.ParseBool. A mixed form such as "tRUE" gives nullopt,
// which the caller turns into a usage error.
std::optional<bool> parse_go_bool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

// Go's flag package: -x and --x, "-x v" or "-x=v", stops at the first non-flag.
std::map<std::string, std::string> parse_flags(int argc, char** argv) {
  std::map<std::string, std::string> out;
  // Environment values go in first, so a flag on the command line overwrites them. A variable that
  // is set but empty is stored as "", which main treats the same as an absent flag.
  for (const auto& f : kFlags) {
    if (f.env) {
      if (const char* v = std::getenv(f.env)) out[f.name] = v;
    }
  }
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    // A plain word or a lone "-" ends flag parsing, and what follows is ignored. The check below
    // does the same for a bare "--".
    if (s.size() < 2 || s[0] != '-') break;
    size_t minus = 1;
    if (s[1] == '-') {
      minus = 2;
      if (s.size() == 2) break;
    }
    std::string name = s.substr(minus);
    if (name.empty() || name[0] == '-' || name[0] == '=') flag_error(argv[0], "bad flag syntax: " + s);
    std::optional<std::string> value;
    // The split is at the first '=', so "-d=/srv/a=b" gives the name "d" and the value "/srv/a=b".
    // The bare form leaves value unset, which is different from "-d=" with its empty value.
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const FlagDef* def = nullptr;
    for (const auto& f : kFlags) {
      if (name == f.name) def = &f;
    }
    if (!def) {
      if (name == "h" || name == "help") {
        usage(argv[0]);
        std::exit(0);
      }
      flag_error(argv[0], "flag provided but not defined: -" + name);
    }
    // A boolean flag does not consume the next argument. "-t false" therefore turns t on and then
    // stops at the word "false"; turning it off needs "-t=false".
    if (def->boolean) {
      if (value) {
        auto b = parse_go_bool(*value);
        if (!b) flag_error(argv[0], "invalid boolean value \"" + *value + "\" for -" + name + ": parse error");
        out[name] = *b ? "true" : "false";
      } else {
        out[name] = "true";
      }
      continue;
    }
    // The next argument is taken whatever it looks like, even with a leading dash. That is what
    // lets "-f -" reach main with the value "-", its sign to read the configuration from standard
    // input.
    if (!value) {
      if (i + 1 >= argc) flag_error(argv[0], "flag needs an argument: -" + name);
      value = argv[++i];
    }
    out[name] = *value;
  }
  return out;
}

std::string go_arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

// Decodes the padded standard alphabet four characters at a time and refuses everything else, line
// breaks included. "TWE=" gives the values 19, 22, 4 and one pad, so n is 0x4D6100 and the two
// bytes "Ma" come out. Empty input decodes to an empty string, which main then reports as an empty
// configuration.
std::optional<std::string> base64_decode(const std::string& in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = in[i + k];
      // Padding counts only as the third or fourth character of the last group. Once one '=' was
      // seen, an ordinary character after it is refused, so "AA=A" fails.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else {
        if (pad) return std::nullopt;
        v[k] = val(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    const unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

// Prints the texts a test asks for. An unset or empty variable prints nothing, a missing final
// newline is added, and the flush makes the line visible at once to a reader on a pipe, where
// stdout would otherwise be buffered.
void print_start_lines() {
  auto emit = [](const char* env, FILE* to) {
    const char* v = std::getenv(env);
    if (!v || !*v) return;
    std::string text = v;
    if (text.back() != '\n') text += '\n';
    std::fputs(text.c_str(), to);
    std::fflush(to);
  };
  emit("STANDIN_CORE_STDOUT", stdout);
  emit("STANDIN_CORE_STDERR", stderr);
}

void record_invocation(int argc, char** argv) {
  const char* path = std::getenv("STANDIN_CORE_PID_FILE");
  if (!path || !*path) return;
  nlohmann::json args = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  std::error_code ec;
  const std::string line =
      nlohmann::json{{"pid", getpid()}, {"args", args}, {"cwd", fs::current_path(ec).string()}}.dump() + "\n";
  // One append per process, so a test can count the spawns.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

// Normalises the text alone: symbolic links are not followed and the path need not exist. With /w
// as the working directory, "a/../b" becomes "/w/b".
std::string absolute(const std::string& p) {
  std::error_code ec;
  fs::path path(p);
  if (path.is_relative()) path = fs::current_path(ec) / path;
  return path.lexically_normal().string();
}

// XDG_CONFIG_HOME is considered only when the directory under HOME does not exist, so an existing
// ~/.config/mihomo wins over it.
std::string default_home() {
  const char* home = std::getenv("HOME");
  const fs::path base = fs::path(home ? home : "") / ".config" / "mihomo";
  std::error_code ec;
  if (!fs::exists(base, ec)) {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return (fs::path(xdg) / "mihomo").string();
  }
  return base.string();
}

// Creates the home dir and a minimal config file when they are missing.
void init_home(const std::string& home, const std::string& config) {
  std::error_code ec;
  if (!fs::exists(home, ec)) {
    fs::create_directories(home, ec);
    if (ec)
      log::fatal("Initial configuration directory error: can't create config directory " + home + ": " + ec.message());
  }
  if (!fs::exists(config, ec)) {
    log::info("Can't find config, create a initial config file");
    std::ofstream out(config);
    if (!out) {
      log::fatal("Initial configuration directory error: can't create file " + config + ": " + std::strerror(errno));
    }
    out << "mixed-port: 7890";
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto flags = parse_flags(argc, argv);
  auto flag = [&](const char* name) { return flags.count(name) ? flags[name] : std::string(); };
  // Answered before the start lines and the invocation record, so asking for the version leaves no
  // trace in either.
  if (flag("v") == "true") {
    std::printf("Mihomo Meta %s linux %s with go1.23.6 Sat Feb 08 00:00:00 UTC 2025\n", kVersion, go_arch().c_str());
    return 0;
  }
  print_start_lines();
  record_invocation(argc, argv);

  Options opts;
  opts.home = flag("d").empty() ? default_home() : absolute(flag("d"));
  opts.ext_ctl = flag("ext-ctl");
  opts.secret = flag("secret");
  const bool test = flag("t") == "true";

  // Engaged when the text does not come from a file. config_path is filled in for these cases too,
  // because a SIGHUP reload and a PUT /configs without a path read that file later.
  std::optional<std::string> inline_text;  // -config or stdin
  if (!flag("config").empty()) {
    auto decoded = base64_decode(flag("config"));
    if (!decoded) log::fatal("Initial configuration error: illegal base64 data");
    inline_text = *decoded;
    opts.config_path = (fs::path(opts.home) / "config.yaml").string();
    std::error_code ec;
    fs::create_directories(opts.home, ec);
  } else if (flag("f") == "-") {
    inline_text = std::string(std::istreambuf_iterator<char>(std::cin), {});
    opts.config_path = (fs::path(opts.home) / "config.yaml").string();
    std::error_code ec;
    fs::create_directories(opts.home, ec);
  } else {
    opts.config_path = flag("f").empty() ? (fs::path(opts.home) / "config.yaml").string() : absolute(flag("f"));
    init_home(opts.home, opts.config_path);
  }

  std::expected<Config, std::string> parsed;
  if (inline_text) {
    parsed = inline_text->empty() ? std::unexpected(std::string("configuration is empty"))
                                  : parse_config(*inline_text, opts.home);
  } else {
    parsed = load_config_file(opts.config_path, opts.home);
  }

  if (test) {
    // Scripted validator: a pause before the verdict, and an exit code in place of the real one.
    if (const char* ms = std::getenv("STANDIN_CORE_TEST_SLEEP_MS"); ms && *ms) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(ms)));
    }
    // The scripted code replaces the real verdict even when parsing failed. It goes through atoi,
    // so text that is not a number counts as 0 and reports success.
    if (const char* code = std::getenv("STANDIN_CORE_TEST_EXIT_CODE"); code && *code) {
      std::printf("configuration file %s test %s\n", opts.config_path.c_str(),
                  std::atoi(code) == 0 ? "is successful" : "failed");
      std::fflush(stdout);
      return std::atoi(code);
    }
    if (!parsed) {
      log::error(parsed.error());
      if (inline_text) std::printf("configuration test failed\n");
      else std::printf("configuration file %s test failed\n", opts.config_path.c_str());
      return 1;
    }
    std::printf("configuration file %s test is successful\n", opts.config_path.c_str());
    return 0;
  }
  if (!parsed) log::fatal("Parse config error: " + parsed.error());
  return run_core(opts, std::move(*parsed));
}
