// Runs the built stand-in core as a process and talks to it over loopback.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_env.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Fills {SECRET} in the configs and is the bearer token call() sends by default.
// BearerSecretIsRequired spells the same value out in its header cases, so a change here has to be
// made there too.
const char* kSecret = "s3cret";

// 127.0.0.1:port; every connection the tests make goes there.
tcp::endpoint loopback(int port) { return {asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}; }

// Binding to port 0 lets the kernel pick an unused port. The acceptor closes on return, so the
// number is a suggestion and not a reservation: something else may bind it before the core does.
int free_port() {
  asio::io_context io;
  tcp::acceptor acc(io, loopback(0));
  return acc.local_endpoint().port();
}

// A loopback port that refuses connections for the whole test: bound here and never listened on
// (and without address reuse), so no other test's server can take it while nodes dial it.
int dead_port() {
  // Both statics live until the process ends, and `io` is declared first so that it outlives the
  // socket built on it. The lambda runs once, so every call returns the same port and all "dead"
  // nodes of a config share it.
  static asio::io_context io;
  static tcp::socket held = [] {
    tcp::socket s(io);
    s.open(tcp::v4());
    s.bind(loopback(0));
    return s;
  }();
  return held.local_endpoint().port();
}

// A file that is missing or cannot be opened gives an empty string, not an error, so a test
// comparing output sees "" when the child never wrote the file.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty: an empty string is found at every position and the
// loop would not end with a non-empty `to`.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}

// Owns a fresh directory and deletes it with everything in it. It must not be copied, because each
// copy would remove the same directory when it goes.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp overwrites the six X characters in place, which is why the template is a mutable
    // string and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "standin-core-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload keeps remove_all from throwing out of a destructor; a directory that
    // cannot be removed is left behind silently.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

using Env = std::vector<std::pair<std::string, std::string>>;

// Starts the binary with stdout and stderr going to files; `env` added to this process's
// environment for the child only. Everything is prepared before the fork: other threads may run.
pid_t spawn(const std::vector<std::string>& args, const Env& env, const fs::path& out, const fs::path& err) {
  // execve takes pointers to mutable characters, so the binary path and the arguments are copied
  // into local strings that stay alive across the fork. The array must end with a null pointer.
  std::string bin = STANDIN_CORE_BINARY;
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  argv.push_back(bin.data());
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  velq::test::ChildEnv child_env(env);

  // Between fork and execve the child limits itself to system calls and ready-made pointers. Only
  // the forking thread exists in the child, so an allocation there could wait forever for a heap
  // lock that another thread held at the fork.
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, STDOUT_FILENO);
    dup2(e, STDERR_FILENO);
    execve(bin.c_str(), argv.data(), child_env.envp());
    // Reached only when execve fails. _exit skips the exit handlers and stream buffers inherited
    // from the test process, which would otherwise run or be flushed twice; the caller sees exit
    // code 127.
    _exit(127);
  }
  return pid;
}

// `code` is the exit status, or -1 when the process was ended by a signal, so a crash cannot pass
// for an expected 1 or 2.
struct RunResult {
  int code = -1;
  std::string out, err;
};

// Waits without a time limit, so it suits only invocations that end by themselves: -v, -t, a bad
// flag or a configuration that stops the start. Both files are read into the result before `tmp`
// is destroyed and deletes them.
RunResult run(const std::vector<std::string>& args, const Env& env = {}) {
  TempDir tmp;
  const pid_t pid = spawn(args, env, tmp.path / "out", tmp.path / "err");
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(tmp.path / "out"), read_file(tmp.path / "err")};
}

// ------------------------------------------------------------------ HTTP helpers
struct Reply {
  int status = 0;
  std::string body;
  http::fields headers;
  // Parses anew on each call and throws when the body is not JSON, which gtest reports as a
  // failure of the running test.
  json js() const { return json::parse(body); }
};

// Sends one request over its own connection and blocks until the whole response is there. A
// `headers` argument replaces the default list, so a caller that passes one must include
// Authorization itself; an empty list sends no secret. A refused connection throws.
Reply call(int port, http::verb method, const std::string& target, const std::string& body = "",
           std::vector<std::pair<std::string, std::string>> headers = {
               {"Authorization", std::string("Bearer ") + kSecret}}) {
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(loopback(port));
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) req.set(k, v);
  if (!body.empty()) {
    req.set(http::field::content_type, "application/json");
    req.body() = body;
  }
  // Must come after the body is set, because it derives the Content-Length header from it.
  req.prepare_payload();
  http::write(sock, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  // Returns only when the message is complete. The endless /traffic stream would never get there,
  // so the tests for it use a raw socket and read_until.
  http::read(sock, buf, res);
  Reply r;
  r.status = res.result_int();
  r.body = res.body();
  // The response header derives from its field container, so this assignment keeps the fields and
  // leaves out the status line, which `status` already covers.
  r.headers = res.base();
  return r;
}

Reply get(int port, const std::string& target) { return call(port, http::verb::get, target); }

// Reads from a raw socket until `done` says so or the peer closes (5 s limit per read).
std::string read_until(tcp::socket& s, const std::function<bool(const std::string&)>& done) {
  // The limit is set on the descriptor and the loop calls recv directly, so that a timeout comes
  // back as -1. It counts per read: a peer that sends a byte every few seconds can keep the loop
  // going much longer than 5 s.
  timeval tv{5, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string data;
  char buf[4096];
  // `done` is asked before the first read, with empty data. A predicate that always says false
  // reads to the end of the stream, and one that tests for non-empty data returns after the first
  // piece. Timeout and close both end the loop with whatever has arrived, and the caller cannot
  // tell them apart.
  while (!done(data)) {
    const ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// ------------------------------------------------------------------ tiny loopback peers
// Accepts connections on a free loopback port and runs `handler` for each on its own thread.
class Peer {
 public:
  // The accept thread is started in the body, not in the initialiser list, because it uses stop_,
  // mu_ and workers_, which are declared after thread_ and so are constructed later. The port is
  // read before that and never changes.
  explicit Peer(std::function<void(tcp::socket&)> handler) : acc_(io_, loopback(0)), handler_(std::move(handler)) {
    port_ = acc_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (;;) {
        // The sockets need an io_context to be built on, but nobody runs it: accept, read and
        // write are all blocking calls.
        tcp::socket s(io_);
        beast::error_code ec;
        acc_.accept(s, ec);
        // The flag is checked after accept returns, because the connection that wakes the loop at
        // shutdown is the destructor's own and must not reach the handler.
        if (ec || stop_) break;
        std::lock_guard lock(mu_);
        // The worker owns its socket, so the connection closes when the handler is done. That
        // close is what ends a client reading to the end of the stream.
        workers_.emplace_back([this, sock = std::move(s)]() mutable {
          // An exception leaving a thread would terminate the whole test process, and a write
          // throws as soon as the other side has gone, so a broken connection just ends this
          // worker.
          try {
            handler_(sock);
          } catch (...) {
          }
        });
      }
    });
  }
  // The order matters: raise the flag, connect once to release the blocked accept, join the accept
  // thread, then join the workers. After the first join no worker can be added. Destruction waits
  // for running handlers, whose reads through read_until give up after 5 s of silence.
  ~Peer() {
    stop_ = true;
    try {
      asio::io_context io;
      tcp::socket s(io);
      s.connect(loopback(port_));
    } catch (...) {
    }
    thread_.join();
    std::lock_guard lock(mu_);
    for (auto& w : workers_) w.join();
  }
  int port() const { return port_; }

 private:
  asio::io_context io_;
  tcp::acceptor acc_;
  std::function<void(tcp::socket&)> handler_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

// Returns everything up to and including the blank line, plus any later bytes that came with the
// same read. Those are gone from the socket, so it fits peers that wait for an answer before
// sending more.
std::string read_head(tcp::socket& s) {
  return read_until(s, [](const std::string& d) { return d.find("\r\n\r\n") != std::string::npos; });
}

// `head` is the request as read. A HEAD request gets a 204 without a body; everything else, an
// empty head after a timeout included, gets a 200 with `body`. The Content-Length and the close
// both mark the end.
void answer(tcp::socket& s, const std::string& head, const std::string& body) {
  std::string r = head.rfind("HEAD ", 0) == 0 ? "HTTP/1.1 204 No Content\r\n\r\n"
                                              : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                                    "\r\nConnection: close\r\n\r\n" + body;
  asio::write(s, asio::buffer(r));
}

// An origin server answering "direct".
struct Origin {
  Peer peer{[](tcp::socket& s) { answer(s, read_head(s), "direct"); }};
};

// A plain HTTP proxy node: records CONNECT targets and answers "via-up" itself after 20 ms.
struct UpstreamProxy {
  // The mutex and the list stand before `peer`, so they exist when its thread starts and are
  // destroyed only after its destructor has joined all workers.
  std::mutex mu;
  std::vector<std::string> targets;
  Peer peer{[this](tcp::socket& s) {
    const std::string head = read_head(s);
    std::istringstream ls(head);
    std::string method, target;
    ls >> method >> target;
    {
      std::lock_guard lock(mu);
      // Recorded before any reply is written, so a client that has its answer can rely on seen()
      // holding the request. The inner scope releases the lock before the blocking writes and the
      // sleep.
      targets.push_back(method + " " + target);
    }
    // Other methods are recorded and the connection is closed without an answer, so a core that
    // sent a plain GET to this node would fail the fetch.
    if (method != "CONNECT") return;
    asio::write(s, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")));
    // What follows inside the tunnel is answered here and the target is never dialled. So "via-up"
    // in a body proves the traffic went through this node, and even a target where nothing listens
    // seems to answer.
    const std::string inner = read_head(s);
    // Gives DelayTests a lower bound: a delay measured through this node cannot be under 20 ms.
    std::this_thread::sleep_for(20ms);
    answer(s, inner, "via-up");
  }};
  // Returns a copy taken under the lock, since workers may still be adding entries.
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return targets;
  }
};

// Uses the absolute-form request line a client sends to a proxy. The result is the raw response,
// head included, so callers compare its end with the expected body. "Connection: close" is needed
// because the read goes on until the stream ends.
std::string fetch_via_http_proxy(int proxy_port, int origin_port) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(loopback(proxy_port));
  const std::string o = "127.0.0.1:" + std::to_string(origin_port);
  asio::write(s, asio::buffer("GET http://" + o + "/x HTTP/1.1\r\nHost: " + o + "\r\nConnection: close\r\n\r\n"));
  return read_until(s, [](const std::string&) { return false; });
}

std::string fetch_via_socks5(int socks_port, int origin_port) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(loopback(socks_port));
  // Greeting: version 5, one method offered, method 0 for no authentication. The explicit length
  // is needed because the last byte is a NUL, where a plain string conversion would stop.
  asio::write(s, asio::buffer(std::string("\x05\x01\x00", 3)));
  char r[10];
  asio::read(s, asio::buffer(r, 2));
  // Version 5, command 1 for CONNECT, a reserved zero, address type 1 for IPv4, then 127.0.0.1.
  // The port follows with its high byte first: 8080 is 0x1F90 and goes out as 1F 90.
  std::string req("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  req += static_cast<char>(origin_port >> 8);
  req += static_cast<char>(origin_port & 0xff);
  asio::write(s, asio::buffer(req));
  // A reply with an IPv4 address is ten bytes: four of header, four of address, two of port. All
  // of it must be consumed here, or the rest would be taken for the start of the HTTP answer.
  asio::read(s, asio::buffer(r, 10));
  // The second byte is the reply code, 0 for success. The text returned for a refusal ends with
  // none of the expected bodies, so the test fails with a readable reason.
  if (r[1] != 0) return "socks5 refused";
  asio::write(s, asio::buffer(std::string("GET /x HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n")));
  return read_until(s, [](const std::string&) { return false; });
}

bool can_connect(int port) {
  asio::io_context io;
  tcp::socket s(io);
  beast::error_code ec;
  s.connect(loopback(port), ec);
  return !ec;
}

// Whether process `pid` holds a listening TCP socket on `port`. A port from free_port() is free
// again once it is handed out, so another test may listen there: "nothing answers" would judge
// that test, this judges the core.
bool listens(pid_t pid, int port) {
  // The kernel's table under /proc/<pid>/net covers the whole network namespace and not just that
  // process. So the inodes of sockets listening on `port` are gathered first and then looked for
  // among the descriptors the process holds.
  std::vector<std::string> inodes;
  // Both tables are needed: a socket opened for IPv6 is listed only in tcp6, even when it takes
  // IPv4 connections as well.
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.push_back("socket:[" + inode + "]");
    }
  }
  std::error_code ec;
  // With `ec` a process that has ended or cannot be inspected gives an empty listing and the
  // answer false, not an exception. A descriptor closed between the listing and the readlink is
  // passed over in the same way.
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = fs::read_symlink(fd.path(), ec);
    if (!ec && std::find(inodes.begin(), inodes.end(), target.string()) != inodes.end()) return true;
  }
  return false;
}

// ------------------------------------------------------------------ running core
// Placeholders in the YAML: {CTRL} {HTTP} {SOCKS} {SECRET} and any extra given.
class RunningCore {
 public:
  // Picks the ports, fills in the YAML, writes it into a home directory of its own, lets `prepare`
  // add files, and only then starts the process. `extra` keys are replaced literally, so they must
  // carry their braces. Pass wait_ready = false when the core is meant to exit or to come up late.
  RunningCore(std::string yaml, const Env& env = {}, const std::map<std::string, std::string>& extra = {},
              bool wait_ready = true, const std::function<void(const fs::path& home)>& prepare = {}) {
    ctrl = free_port();
    http_port = free_port();
    socks_port = free_port();
    replace_all(yaml, "{CTRL}", std::to_string(ctrl));
    replace_all(yaml, "{HTTP}", std::to_string(http_port));
    replace_all(yaml, "{SOCKS}", std::to_string(socks_port));
    replace_all(yaml, "{SECRET}", kSecret);
    for (const auto& [k, v] : extra) replace_all(yaml, k, v);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the core is started on it.
    std::ofstream(dir.path / "config.yaml") << yaml;
    if (prepare) prepare(dir.path);
    pid = spawn({"-d", dir.path.string(), "-f", (dir.path / "config.yaml").string()}, env, dir.path / "stdout",
                dir.path / "stderr");
    if (wait_ready) ready();
  }
  // Stops and reaps the process before the members go, so the home directory is not removed under
  // a running core. The check on `pid` matters: after wait_exit() it is -1, and kill(-1, ...)
  // would signal every process this user may signal.
  ~RunningCore() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
    }
  }
  // Polls until the proxy table holds GLOBAL, as a client must.
  void ready() {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      // Probed first because get() throws when the connection is refused, which is normal while
      // the core is starting.
      if (can_connect(ctrl)) {
        const Reply r = get(ctrl, "/proxies");
        if (r.status == 200 && r.js()["proxies"].contains("GLOBAL")) return;
      }
      std::this_thread::sleep_for(20ms);
    }
    // FAIL records the failure and returns from this method alone. The constructor still
    // completes, so the destructor stops the process, but the test body goes on running.
    FAIL() << "stand-in core did not become ready; output:\n" << out();
  }
  std::string out() const { return read_file(dir.path / "stdout"); }
  std::string err() const { return read_file(dir.path / "stderr"); }
  // Blocks until the process ends by itself or through a signal the test has sent; -1 means a
  // signal killed it. Clearing `pid` tells the destructor that there is nothing left to stop, so
  // call it once only.
  int wait_exit() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  TempDir dir;
  int ctrl = 0, http_port = 0, socks_port = 0;
  pid_t pid = -1;
};

const char* kBaseConfig = R"(port: {HTTP}
socks-port: {SOCKS}
mode: rule
log-level: info
allow-lan: true
external-controller: 127.0.0.1:{CTRL}
secret: "{SECRET}"
proxies:
  - {name: up, type: http, server: 127.0.0.1, port: {UP}}
  - {name: "node/2 b", type: socks5, server: 127.0.0.1, port: {DEAD}}
  - {name: ss1, type: ss, server: 127.0.0.1, port: {DEAD}, cipher: aes-128-gcm, password: x}
proxy-groups:
  - {name: Main, type: select, proxies: [Auto, up, "node/2 b", DIRECT]}
  - {name: Auto, type: url-test, proxies: [up, ss1], url: "http://127.0.0.1:{DEAD}/generate_204"}
rules:
  - DST-PORT,{ORIGIN},Main
  - MATCH,DIRECT
)";

std::map<std::string, std::string> base_extra(int up, int origin) {
  return {{"{UP}", std::to_string(up)}, {"{DEAD}", std::to_string(dead_port())}, {"{ORIGIN}", std::to_string(origin)}};
}

// ================================================================== command line
TEST(StandinCoreCli, VersionAndFlagErrors) {
  const auto v = run({"-v"});
  EXPECT_EQ(v.code, 0);
  // rfind with position 0 is a prefix test. What follows "linux " is left open.
  EXPECT_EQ(v.out.rfind("Mihomo Meta v1.19.2 linux ", 0), 0u) << v.out;

  const auto bad = run({"-nope"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.err.find("flag provided but not defined: -nope"), std::string::npos) << bad.err;

  const auto missing = run({"-d"});
  EXPECT_EQ(missing.code, 2);
  EXPECT_NE(missing.err.find("flag needs an argument: -d"), std::string::npos);
}

TEST(StandinCoreCli, TestsAGoodConfiguration) {
  TempDir dir;
  // The odd capitals are deliberate: mode, log level and rule type are accepted in any case, as
  // "Global", "SILENT" and "domain-suffix" show here. The start line is expected in the output
  // even with the level set to SILENT.
  std::ofstream(dir.path / "c.yaml") << "mixed-port: 7890\nmode: Global\nlog-level: SILENT\n"
                                        "proxies:\n  - {name: a, type: http, server: 127.0.0.1, port: 1}\n"
                                        "proxy-groups:\n  - {name: G, type: select, proxies: [a, DIRECT]}\n"
                                        "rules:\n  - domain-suffix,example.com,G\n  - MATCH,DIRECT\n";
  const auto r = run({"-t", "-d", dir.path.string(), "-f", (dir.path / "c.yaml").string()});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("level=info msg=\"Start initial configuration in progress\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("configuration file " + (dir.path / "c.yaml").string() + " test is successful\n"),
            std::string::npos);
}

TEST(StandinCoreCli, CreatesMissingHomeAndConfig) {
  TempDir dir;
  // Two missing levels, and no -f, so the core has to create both directories and fall back to
  // config.yaml in the home. The content is compared exactly: one line without a newline at its
  // end.
  const fs::path home = dir.path / "new" / "home";
  const auto r = run({"-t", "-d", home.string()});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(read_file(home / "config.yaml"), "mixed-port: 7890");
  EXPECT_NE(r.out.find("Can't find config, create a initial config file"), std::string::npos);
}

TEST(StandinCoreCli, RejectsBadConfigurations) {
  struct Case {
    const char* yaml;
    const char* error;
  };
  // Each `error` is a part of the expected output. The texts are the core's own, so a bad log
  // level really is reported as "invalid mode". A group type, unlike a mode, is matched with its
  // case: "Select" is unsupported.
  const Case cases[] = {
      {"", "is empty"},
      {"mode: turbo\n", "msg=\"invalid mode\""},
      {"log-level: warn\n", "msg=\"invalid mode\""},
      {"port: abc\n", "line 1: cannot unmarshal !!str `abc` into int"},
      {"proxies: [\n", "yaml: line"},
      {"proxies:\n  - {name: a, type: foo}\n", "proxy 0: unsupport proxy type: foo"},
      {"proxies:\n  - {name: a, type: http, port: 1}\n", "proxy 0: key 'server' missing"},
      {"proxies:\n  - {name: DIRECT, type: http, server: h, port: 1}\n", "proxy DIRECT is the duplicate name"},
      {"proxy-groups:\n  - {name: G, type: select, proxies: [nope]}\n", "proxy group[0]: G: 'nope' not found"},
      {"proxy-groups:\n  - {name: G, type: Select, proxies: [DIRECT]}\n", "proxy group[0]: unsupported type: Select"},
      {"proxy-groups:\n  - {name: G, type: select}\n", "proxy group[0]: G: `use` or `proxies` missing"},
      {"proxy-groups:\n  - {name: A, type: select, proxies: [B]}\n  - {name: B, type: select, proxies: [A]}\n",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [A B]"},
      {"rules:\n  - MATCH,Nope\n", "rules[0] [MATCH,Nope] error: proxy [Nope] not found"},
      {"rules:\n  - FOO,x,DIRECT\n", "rules[0] [FOO,x,DIRECT] error: unsupported rule type FOO"},
      {"dns:\n  enable: true\n", "if DNS configuration is turned on, NameServer cannot be empty"},
  };
  // Every case gets a new home directory, so nothing the core writes for one can influence the
  // next.
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path file = dir.path / "c.yaml";
    std::ofstream(file) << c.yaml;
    const auto r = run({"-t", "-d", dir.path.string(), "-f", file.string()});
    EXPECT_EQ(r.code, 1) << c.yaml;
    EXPECT_NE(r.out.find("level=error"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.error), std::string::npos) << "want " << c.error << " in\n" << r.out;
    EXPECT_NE(r.out.find("configuration file " + file.string() + " test failed\n"), std::string::npos) << r.out;
  }
}

TEST(StandinCoreCli, InlineConfigurationFailureLine) {
  TempDir dir;
  const auto r = run({"-t", "-d", dir.path.string(), "-config", "bW9kZTogdHVyYm8K"});  // "mode: turbo"
  EXPECT_EQ(r.code, 1);
  // Inline configuration has no path to name, so this line lacks the "file ..." part of the other
  // failure message. The leading newline demands that it starts a line of its own.
  EXPECT_NE(r.out.find("\nconfiguration test failed\n"), std::string::npos) << r.out;
}

TEST(StandinCoreCli, FatalParseErrorAtStartExitsOne) {
  TempDir dir;
  std::ofstream(dir.path / "c.yaml") << "mode: turbo\n";
  // Without -t the same mistake is logged as level=fatal with a "Parse config error: " prefix, and
  // the process ends instead of serving, which is why run() can wait for it.
  const auto r = run({"-d", dir.path.string(), "-f", (dir.path / "c.yaml").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("level=fatal msg=\"Parse config error: invalid mode\""), std::string::npos) << r.out;
}

// The core's YAML library decides what a value is and how an error reads; the stand-in agrees.
TEST(StandinCoreCli, ReadsYamlAsTheCoresLibraryDoes) {
  struct Case {
    const char* yaml;
    const char* msg;  // the error line's msg as logged; nullptr when the test passes
  };
  // In the raw strings \n stays a backslash and an n, as the log writes a quoted message on one
  // line. The cut of long values can be seen on `abcdefghijklmnop`: its 16 characters are reported
  // as the first seven and three dots.
  const Case cases[] = {
      // Quoting decides the type: a quoted number is a string, a quoted yes still a bool.
      {"port: \"80\"\n", R"("yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `80` into int")"},
      {"port: 0x1F\nsocks-port: 1_080\nmixed-port: 7.9e3\nallow-lan: \"yes\"\nipv6: off\n", nullptr},
      // Every type error at once, in document order, long values cut.
      {"ipv6: \"true\"\nport: abcdefghijklmnop\nsecret: [a]\n",
       R"("yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `true` into bool\n)"
       R"(  line 2: cannot unmarshal !!str `abcdefg...` into int\n  line 3: cannot unmarshal !!seq into string")"},
      // An alias is its anchored node: the error names the anchor's line.
      {"base: &b abc\nport: 1\nsocks-port: *b\n",
       R"("yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `abc` into int")"},
      {"port: *nope\n", R"("yaml: unknown anchor 'nope' referenced")"},
      {"proxies:\n  - &x {name: a, type: http, server: h, port: 1, via: [*x]}\n",
       R"("yaml: anchor 'x' value contains itself")"},
      {"unread: &y [*y]\n", nullptr},
      // A key written twice is refused where the core reads that mapping; at the top it is the
      // only error.
      {"port: abc\nport: 1\n",
       R"("yaml: unmarshal errors:\n  line 2: mapping key \"port\" already defined at line 1")"},
      {"proxies:\n  - {name: a, type: http, server: h, port: 1, port: 2}\n",
       R"("yaml: unmarshal errors:\n  line 2: mapping key \"port\" already defined at line 2")"},
      {"dns:\n  enable: false\n  enable: true\n",
       R"("yaml: unmarshal errors:\n  line 3: mapping key \"enable\" already defined at line 2")"},
      {"tun:\n  stack: a\n  stack: b\n", nullptr},
      // Syntax errors, with the line the core gives (none for some).
      {"proxies: [\n", R"("yaml: line 1: did not find expected node content")"},
      {"a:\n  - x\n b: 1\n", R"("yaml: line 2: did not find expected key")"},
      {"secret: \"open\n", R"("yaml: line 2: found unexpected end of stream")"},
      {"a: 1\n\tb: 2\n", R"("yaml: line 2: found a tab character that violates indentation")"},
      {"a: b: c\n", R"("yaml: mapping values are not allowed in this context")"},
      {"%YAML 1.2\n---\nport: 1\n", R"("yaml: found incompatible YAML document")"},
      // No document is an empty mapping, only the first document counts, the root is a mapping.
      {"# nothing\n", nullptr},
      {"~\n", nullptr},
      {"mode: rule\n---\nmode: turbo\n---\n[\n", nullptr},
      {"- a\n", R"("yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into config.RawConfig")"},
      {"? [a]\n: 1\n", R"("yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string")"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path file = dir.path / "c.yaml";
    std::ofstream(file) << c.yaml;
    const auto r = run({"-t", "-d", dir.path.string(), "-f", file.string()});
    // No message means the file must be accepted, so success is checked by exit code and closing
    // line, and the search for an error line is skipped.
    if (!c.msg) {
      EXPECT_EQ(r.code, 0) << c.yaml << r.out;
      EXPECT_NE(r.out.find("configuration file " + file.string() + " test is successful\n"), std::string::npos);
      continue;
    }
    EXPECT_EQ(r.code, 1) << c.yaml;
    const size_t at = r.out.find("level=error msg=");
    if (at == std::string::npos) {
      // A non-fatal failure followed by continue lets the remaining cases run, and keeps the
      // missing position out of the substr below.
      ADD_FAILURE() << "no error line for\n" << c.yaml << r.out;
      continue;
    }
    const size_t from = at + std::string("level=error msg=").size();
    // Takes the text from behind "msg=" to the end of that line and compares it whole, so an
    // additional or reordered type error fails the case as well.
    EXPECT_EQ(r.out.substr(from, r.out.find('\n', from) - from), c.msg) << c.yaml;
  }
}

// Values read through the YAML forms above reach the running core.
TEST(StandinCoreCli, YamlFormsCarryTheirValues) {
  // The port goes into the YAML in hexadecimal, for example 8080 as 0x1f90, and must come back
  // from /configs as the plain number. The {HTTP} and {SOCKS} ports are not used by this config.
  const int mixed = free_port();
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", mixed);
  RunningCore core(R"(external-controller: 127.0.0.1:{CTRL}
secret: "{SECRET}"
mixed-port: {HEX}
allow-lan: "yes"
ipv6: off
proxies:
  - {name: a, type: http, server: 127.0.0.1, port: 1}
proxy-groups:
  - {name: G, type: select, proxies: &members [a, DIRECT]}
  - {name: H, type: select, proxies: *members}
rules:
  - MATCH,DIRECT
)",
                   {}, {{"{HEX}", hex}});
  const json conf = get(core.ctrl, "/configs").js();
  EXPECT_EQ(conf["mixed-port"], mixed);
  EXPECT_EQ(conf["allow-lan"], true);
  EXPECT_EQ(conf["ipv6"], false);
  // H takes its members through the alias to G's list, so equal members show that the alias was
  // resolved. An initialiser list of plain strings makes a JSON array, not an object.
  EXPECT_EQ(get(core.ctrl, "/proxies/H").js()["all"], json({"a", "DIRECT"}));
}

// ================================================================== controller
class StandinCoreApi : public ::testing::Test {
 protected:
  // gtest builds this fixture anew for each test, so a selection or mode set in one test never
  // reaches another. The peers come before `core` because their ports go into its config, and
  // being destroyed after it they outlive every connection it makes.
  UpstreamProxy up;
  Origin origin;
  RunningCore core{kBaseConfig, {}, base_extra(up.peer.port(), origin.peer.port())};
};

TEST_F(StandinCoreApi, BearerSecretIsRequired) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // The header has to match exactly: a lower-case scheme or a second space is refused like a wrong
  // secret.
  const Case cases[] = {
      {{}, 401},
      {{{"Authorization", "Bearer wrong"}}, 401},
      {{{"Authorization", "bearer s3cret"}}, 401},
      {{{"Authorization", "Bearer  s3cret"}}, 401},
      {{{"Authorization", "Bearer s3cret"}}, 200},
  };
  for (const auto& c : cases) {
    const Reply r = call(core.ctrl, http::verb::get, "/version", "", c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(r.body, "{\"message\":\"Unauthorized\"}\n");
      EXPECT_EQ(r.headers[http::field::content_type], "application/json");
    } else {
      // The extra parentheses keep the preprocessor from splitting the braces at their commas. A
      // list made up only of pairs with a string first becomes a JSON object.
      EXPECT_EQ(r.js(), (json{{"meta", true}, {"version", "v1.19.2"}}));
    }
  }
  // CORS preflight is answered without the secret, for any origin.
  const Reply pre = call(core.ctrl, http::verb::options, "/proxies", "",
                         {{"Origin", "http://elsewhere.test"},
                          {"Access-Control-Request-Method", "PUT"},
                          {"Access-Control-Request-Headers", "authorization,content-type"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.headers[http::field::access_control_allow_origin], "*");
  EXPECT_EQ(pre.headers[http::field::access_control_allow_methods], "PUT");
  // Unknown paths get the router's plain 404.
  const Reply missing = get(core.ctrl, "/nothing/here");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
}

TEST_F(StandinCoreApi, GroupSelectionSemantics) {
  const json all = get(core.ctrl, "/proxies").js()["proxies"];
  // The order is fixed: DIRECT and REJECT, then the nodes and then the groups, each in the order
  // of the config. The other built-in entries are in the table but not in this list.
  EXPECT_EQ(all["GLOBAL"]["all"], json({"DIRECT", "REJECT", "up", "node/2 b", "ss1", "Main", "Auto"}));
  EXPECT_EQ(all["Main"]["now"], "Auto");  // first member before any pick
  EXPECT_EQ(all["up"]["type"], "Http");
  EXPECT_TRUE(all["up"].contains("id"));
  EXPECT_FALSE(all["Main"].contains("id"));
  for (const char* b : {"DIRECT", "REJECT", "REJECT-DROP", "COMPATIBLE", "PASS"}) EXPECT_TRUE(all.contains(b)) << b;

  struct Case {
    http::verb method;
    std::string target, body;
    int status;
    std::string message;  // empty for 204
  };
  // The cases run in order against one core, and the checks after the loop rely on what they leave
  // behind: the refused PUTs must not disturb the first pick of "node/2 b", and the DELETEs on
  // selectors must not clear anything. Auto is no selector, yet a PUT is accepted and pins its
  // choice.
  const Case cases[] = {
      {http::verb::put, "/proxies/Main", R"({"name":"node/2 b"})", 204, ""},
      {http::verb::put, "/proxies/Main", R"({"name":"ss1"})", 400, "Selector update error: proxy not exist"},
      {http::verb::put, "/proxies/Main", "not json", 400, "Body invalid"},
      {http::verb::put, "/proxies/up", R"({"name":"up"})", 400, "Must be a Selector"},
      {http::verb::put, "/proxies/Nope", R"({"name":"up"})", 404, "Resource not found"},
      {http::verb::put, "/proxies/Auto", R"({"name":"ss1"})", 204, ""},
      {http::verb::put, "/proxies/GLOBAL", R"({"name":"Main"})", 204, ""},
      {http::verb::delete_, "/proxies/Main", "", 400, "Body invalid"},
      {http::verb::delete_, "/proxies/GLOBAL", "", 400, "Body invalid"},
      {http::verb::delete_, "/proxies/Nope", "", 404, "Resource not found"},
  };
  for (const auto& c : cases) {
    const Reply r = call(core.ctrl, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
    if (c.message.empty()) EXPECT_EQ(r.body, "");
    else EXPECT_EQ(r.js(), (json{{"message", c.message}})) << c.target;
  }
  EXPECT_EQ(get(core.ctrl, "/proxies/Main").js()["now"], "node/2 b");
  EXPECT_EQ(get(core.ctrl, "/proxies/GLOBAL").js()["now"], "Main");
  // The escaped slash is part of the name. It must not split the path into two segments, so
  // decoding has to come after routing.
  EXPECT_EQ(get(core.ctrl, "/proxies/node%2F2%20b").js()["name"], "node/2 b");
  const json autog = get(core.ctrl, "/proxies/Auto").js();
  EXPECT_EQ(autog["fixed"], "ss1");
  EXPECT_EQ(autog["now"], "ss1");
  // For a url-test group DELETE removes the pin, while the selectors above answer it with 400.
  EXPECT_EQ(call(core.ctrl, http::verb::delete_, "/proxies/Auto").status, 204);
  EXPECT_EQ(get(core.ctrl, "/proxies/Auto").js()["fixed"], "");
  EXPECT_EQ(get(core.ctrl, "/group/up").status, 404);  // not a group
}

TEST_F(StandinCoreApi, PatchConfigsMode) {
  EXPECT_EQ(call(core.ctrl, http::verb::patch, "/configs", R"({"mode":"Global"})").status, 204);
  EXPECT_EQ(get(core.ctrl, "/configs").js()["mode"], "global");
  // JSON is stricter than the YAML file here: the string "yes" is no bool, though a quoted yes is
  // one in the config. An empty body is refused too. The mode read back after the loop shows that
  // none of these changed anything.
  for (const char* body : {R"({"mode":"turbo"})", R"({"log-level":"warn"})", R"({"allow-lan":"yes"})", ""}) {
    const Reply r = call(core.ctrl, http::verb::patch, "/configs", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.js(), (json{{"message", "Body invalid"}}));
  }
  EXPECT_EQ(get(core.ctrl, "/configs").js()["mode"], "global");
  EXPECT_EQ(call(core.ctrl, http::verb::patch, "/configs", R"({"mode":"direct","allow-lan":false})").status, 204);
  const json cfg = get(core.ctrl, "/configs").js();
  EXPECT_EQ(cfg["mode"], "direct");
  EXPECT_EQ(cfg["allow-lan"], false);
  // A patch touches only the keys it names, so the port is still the configured one.
  EXPECT_EQ(cfg["port"], core.http_port);
  EXPECT_FALSE(cfg.contains("secret"));
}

TEST_F(StandinCoreApi, ReloadThroughPutConfigs) {
  EXPECT_EQ(call(core.ctrl, http::verb::put, "/configs?force=true", R"({"path":"relative.yaml"})").js(),
            (json{{"message", "path is not a absolute path"}}));
  // `payload` carries the configuration itself instead of a path. The error is the bare message,
  // without the log prefix seen on the command line.
  const Reply bad = call(core.ctrl, http::verb::put, "/configs?force=true", R"({"payload":"mode: turbo"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.js(), (json{{"message", "invalid mode"}}));

  const fs::path next = core.dir.path / "next.yaml";
  // This file names neither socks-port nor external-controller. The SOCKS listener therefore goes
  // away, while the calls below still reach the controller on its old port.
  std::ofstream(next) << "port: " << core.http_port << "\nmode: global\nproxies:\n"
                      << "  - {name: fresh, type: http, server: 127.0.0.1, port: 1}\n";
  EXPECT_EQ(call(core.ctrl, http::verb::put, "/configs?force=true", json{{"path", next.string()}}.dump()).status, 204);
  const json all = get(core.ctrl, "/proxies").js()["proxies"];
  EXPECT_TRUE(all.contains("fresh"));
  EXPECT_FALSE(all.contains("Main"));
  const json cfg = get(core.ctrl, "/configs").js();
  EXPECT_EQ(cfg["mode"], "global");
  EXPECT_EQ(cfg["socks-port"], 0);  // forced reload rebuilds listeners
  EXPECT_FALSE(listens(core.pid, core.socks_port));
  EXPECT_TRUE(listens(core.pid, core.http_port));
}

// ================================================================== proxying and delay
TEST_F(StandinCoreApi, TrafficFollowsModeAndSelection) {
  const int o = origin.peer.port();
  struct Case {
    std::string patch;
    std::string select_global;
    std::string body;
  };
  // The cases build on each other within one core: an empty select_global leaves GLOBAL on its
  // previous pick. Each one is checked through both the HTTP and the SOCKS listener.
  const Case cases[] = {
      {R"({"mode":"direct"})", "", "direct"},
      {R"({"mode":"global"})", "up", "via-up"},
      {R"({"mode":"global"})", "DIRECT", "direct"},
      {R"({"mode":"rule"})", "", "via-up"},  // DST-PORT rule -> Main -> Auto -> up
  };
  for (const auto& c : cases) {
    ASSERT_EQ(call(core.ctrl, http::verb::patch, "/configs", c.patch).status, 204);
    if (!c.select_global.empty()) {
      ASSERT_EQ(call(core.ctrl, http::verb::put, "/proxies/GLOBAL", json{{"name", c.select_global}}.dump()).status,
                204);
    }
    const std::string via_http = fetch_via_http_proxy(core.http_port, o);
    EXPECT_TRUE(via_http.ends_with(c.body)) << c.patch << "\n" << via_http;
    const std::string via_socks = fetch_via_socks5(core.socks_port, o);
    EXPECT_TRUE(via_socks.ends_with(c.body)) << c.patch << "\n" << via_socks;
  }
  const auto seen = up.seen();
  ASSERT_FALSE(seen.empty());
  // The first entry comes from the first global-mode fetch. It is a CONNECT although the client
  // sent a plain GET, because the core tunnels through an HTTP node in either case.
  EXPECT_EQ(seen.front(), "CONNECT 127.0.0.1:" + std::to_string(o));
  // The log names the group from the rule and, in brackets, the node at the end of the chain; the
  // Auto group in between does not appear.
  EXPECT_NE(core.out().find("match DstPort(" + std::to_string(o) + ") using Main[up]"), std::string::npos)
      << core.out();
  // Relayed bytes show in the totals of /connections.
  const json conns = get(core.ctrl, "/connections").js();
  EXPECT_GT(conns["downloadTotal"].get<long>(), 0);
  EXPECT_EQ(call(core.ctrl, http::verb::delete_, "/connections").status, 204);
}

TEST_F(StandinCoreApi, ConnectionsAreListedAndClosed) {
  ASSERT_EQ(call(core.ctrl, http::verb::patch, "/configs", R"({"mode":"direct"})").status, 204);
  // Position 0 makes this a prefix comparison of the raw body, so it pins the order of the keys,
  // and null rather than an empty list when there is no connection.
  EXPECT_EQ(
      get(core.ctrl, "/connections").body.find(R"({"downloadTotal":0,"uploadTotal":0,"connections":null,"memory":0})"),
      0u);
  asio::io_context io;
  tcp::socket tunnel(io);
  tunnel.connect(loopback(core.http_port));
  const std::string o = "127.0.0.1:" + std::to_string(origin.peer.port());
  // The tunnel is opened and then left idle so that it stays in the list. The origin stops waiting
  // for a request after 5 s and then sends its answer, so the steps up to the DELETE have to be
  // done before that for the final read to be empty.
  asio::write(tunnel, asio::buffer("CONNECT " + o + " HTTP/1.1\r\nHost: " + o + "\r\n\r\n"));
  EXPECT_EQ(read_head(tunnel), "HTTP/1.1 200 Connection established\r\n\r\n");

  const json conns = get(core.ctrl, "/connections").js()["connections"];
  ASSERT_EQ(conns.size(), 1u) << conns;
  EXPECT_EQ(conns[0]["chains"], json({"DIRECT"}));
  EXPECT_EQ(conns[0]["metadata"]["type"], "HTTPS");
  EXPECT_EQ(conns[0]["metadata"]["destinationPort"], std::to_string(origin.peer.port()));

  EXPECT_EQ(call(core.ctrl, http::verb::delete_, "/connections").status, 204);
  EXPECT_EQ(read_until(tunnel, [](const std::string&) { return false; }), "");  // closed by the core
  EXPECT_TRUE(get(core.ctrl, "/connections").js()["connections"].is_null());
}

TEST_F(StandinCoreApi, DelayTests) {
  // Escaped by hand because it is placed inside the query of another URL, where its own colons and
  // slashes would be ambiguous.
  const std::string url = "http%3A%2F%2F127.0.0.1%3A" + std::to_string(origin.peer.port()) + "%2Fgenerate_204";
  const Reply ok = get(core.ctrl, "/proxies/up/delay?timeout=3000&url=" + url);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_GE(ok.js()["delay"].get<int>(), 20);
  const json hist = get(core.ctrl, "/proxies/up").js()["history"];
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0]["delay"], ok.js()["delay"]);

  struct Case {
    std::string target;
    int status;
    std::string message;
  };
  // A refused dial gives 503 at once, whereas a timeout of 0 gives 504. A missing timeout or one
  // of 40000 is rejected as a bad request before anything is dialled. An empty URL is a 503 for a
  // node but a 504 for a group, and a node addressed as a group is not found.
  const Case cases[] = {
      {"/proxies/node%2F2%20b/delay?timeout=3000&url=" + url, 503, "An error occurred in the delay test"},
      {"/proxies/up/delay?timeout=3000&url=", 503, "An error occurred in the delay test"},
      {"/proxies/up/delay?url=" + url, 400, "Body invalid"},
      {"/proxies/up/delay?timeout=40000&url=" + url, 400, "Body invalid"},
      {"/proxies/up/delay?timeout=0&url=" + url, 504, "Timeout"},
      {"/proxies/Nope/delay?timeout=100&url=" + url, 404, "Resource not found"},
      {"/group/Main/delay?timeout=3000&url=", 504, "get delay: all proxies timeout"},
      {"/group/up/delay?timeout=3000&url=" + url, 404, "Resource not found"},
  };
  for (const auto& c : cases) {
    const Reply r = get(core.ctrl, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.js(), (json{{"message", c.message}})) << c.target;
  }
  EXPECT_EQ(get(core.ctrl, "/proxies/node%2F2%20b").js()["alive"], false);

  // A url-test group tests with its own URL whatever the query says.
  const Reply auto_group = get(core.ctrl, "/group/Auto/delay?timeout=3000&url=");
  ASSERT_EQ(auto_group.status, 200) << auto_group.body;
  EXPECT_TRUE(auto_group.js().contains("up"));
  EXPECT_FALSE(auto_group.js().contains("ss1"));  // the stand-in cannot dial ss nodes
  // A result for a group's own URL is filed under that URL in the node's "extra". Auto's URL names
  // a port that refuses, and `up` still passes because the upstream peer answers for any target.
  const json up_extra = get(core.ctrl, "/proxies/up").js()["extra"];
  EXPECT_TRUE(up_extra.contains(get(core.ctrl, "/proxies/Auto").js()["testUrl"].get<std::string>())) << up_extra;

  // Main holds Auto, up, "node/2 b" and DIRECT. Members that fail are missing from the answer, not
  // listed with a zero, so one dead node does not turn the whole reply into an error.
  const Reply group = get(core.ctrl, "/group/Main/delay?timeout=3000&url=" + url);
  ASSERT_EQ(group.status, 200) << group.body;
  const json map = group.js();
  EXPECT_TRUE(map.contains("up"));
  EXPECT_TRUE(map.contains("DIRECT"));
  EXPECT_FALSE(map.contains("node/2 b"));
}

TEST(StandinCoreDelay, SilentNodeTimesOut) {
  // Accepts the connection and reads without ever answering, so the test has to end by its 300 ms
  // limit with a 504 and not by a refused dial with a 503. The read gives up after 5 s of silence
  // or when the core closes, so the peer can be joined.
  Peer silent{[](tcp::socket& s) { read_until(s, [](const std::string&) { return false; }); }};
  Origin origin;
  RunningCore core{kBaseConfig, {}, base_extra(silent.port(), origin.peer.port())};
  const auto r = get(core.ctrl, "/proxies/up/delay?timeout=300&url=http%3A%2F%2F127.0.0.1%2F");
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(r.js(), (json{{"message", "Timeout"}}));
}

TEST_F(StandinCoreApi, TrafficStreamsOneLinePerSecond) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(loopback(core.ctrl));
  asio::write(s, asio::buffer("GET /traffic HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + std::string(kSecret) +
                              "\r\n\r\n"));
  // Only closing braces behind the blank line are counted, so the loop ends once two complete
  // readings have arrived. Each read may wait 5 s, well over the one second between lines.
  const std::string data = read_until(s, [](const std::string& d) {
    const size_t body = d.find("\r\n\r\n");
    return body != std::string::npos && std::count(d.begin() + static_cast<long>(body), d.end(), '}') >= 2;
  });
  ASSERT_EQ(data.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << data;
  EXPECT_NE(data.find("Transfer-Encoding: chunked"), std::string::npos);
  // Chunk-size lines stand between the head and the JSON, so the object is located by its opening
  // brace and cut at the newline after it.
  const size_t open = data.find('{', data.find("\r\n\r\n"));
  const json line = json::parse(data.substr(open, data.find('\n', open) - open));
  EXPECT_EQ(line.size(), 2u);
  EXPECT_TRUE(line.contains("up") && line.contains("down"));
}

// The stream's readings are the bytes relayed in the last whole second: an answer relayed before
// each reading shows up whole in one of them.
TEST_F(StandinCoreApi, TrafficCountsRelayedBytes) {
  ASSERT_EQ(call(core.ctrl, http::verb::patch, "/configs", R"({"mode":"direct"})").status, 204);
  asio::io_context io;
  tcp::socket s(io);
  s.connect(loopback(core.ctrl));
  asio::write(s, asio::buffer("GET /traffic HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + std::string(kSecret) +
                              "\r\n\r\n"));
  std::string data;
  // Marks the end of the last reading handed out. One read can bring several lines or part of one,
  // so the bytes behind this position are kept in `data` for the next call.
  size_t next = 0;
  auto next_line = [&]() -> json {
    for (;;) {
      const size_t open = data.find('{', next);
      const size_t end = open == std::string::npos ? open : data.find('\n', open);
      if (end != std::string::npos) {
        next = end;
        return json::parse(data.substr(open, end - open));
      }
      const std::string more = read_until(s, [](const std::string& d) { return !d.empty(); });
      // Nothing more came: the stream closed or was silent for 5 s. The null value returned here
      // fails the is_object() check in the loop.
      if (more.empty()) return json();
      data += more;
    }
  };
  std::string answer;
  json reading;
  // Each round relays one new answer and takes one reading. A reading can belong to a second
  // before the relay and show too little, so up to eight rounds are allowed; the check after the
  // loop fails if none of them showed a whole answer.
  for (int tries = 0; tries < 8; ++tries) {
    answer = fetch_via_socks5(core.socks_port, origin.peer.port());
    ASSERT_TRUE(answer.ends_with("direct")) << answer;
    reading = next_line();
    ASSERT_TRUE(reading.is_object()) << data;
    if (reading["down"].get<size_t>() >= answer.size()) break;
  }
  EXPECT_GE(reading["down"].get<size_t>(), answer.size()) << reading.dump();
  EXPECT_GT(reading["up"].get<size_t>(), 0u) << reading.dump();
}

// ================================================================== switches
TEST(StandinCoreSwitches, RefusedListenerStartOutputAndPidFile) {
  TempDir scratch;
  const fs::path pid_file = scratch.path / "pids";
  // The ports given for the node and the origin have no server behind them, since this test sends
  // no traffic through the core. The refused SOCKS listener must not stop the others, and is
  // reported as port 0.
  RunningCore core{kBaseConfig,
                   {{"STANDIN_CORE_REFUSE", "socks-port"},
                    {"STANDIN_CORE_STDOUT", "hello out\nsecond line"},
                    {"STANDIN_CORE_STDERR", "hello err"},
                    {"STANDIN_CORE_PID_FILE", pid_file.string()}},
                   base_extra(free_port(), free_port())};
  EXPECT_FALSE(listens(core.pid, core.socks_port));
  EXPECT_TRUE(listens(core.pid, core.http_port));
  EXPECT_TRUE(can_connect(core.http_port));
  EXPECT_EQ(get(core.ctrl, "/configs").js()["socks-port"], 0);
  // The given text must come before the first log line, with a newline added at its end.
  EXPECT_EQ(core.out().rfind("hello out\nsecond line\n", 0), 0u) << core.out();
  EXPECT_NE(core.out().find("level=error msg=\"Start SOCKS server error:"), std::string::npos);
  EXPECT_EQ(core.err(), "hello err\n");
  const json rec = json::parse(read_file(pid_file));
  EXPECT_EQ(rec["pid"], core.pid);
  EXPECT_EQ(rec["args"][0], "-d");
  EXPECT_EQ(rec["args"][3], (core.dir.path / "config.yaml").string());
}

TEST(StandinCoreSwitches, ExitsWithGivenCode) {
  RunningCore core{kBaseConfig,
                   {{"STANDIN_CORE_EXIT_AFTER_MS", "300"}, {"STANDIN_CORE_EXIT_CODE", "7"}},
                   base_extra(free_port(), free_port()),
                   false};
  // The constructor was told not to wait, because the core may be gone before ready() has seen its
  // proxy table.
  EXPECT_EQ(core.wait_exit(), 7);
}

TEST(StandinCoreSwitches, ListenerDelayLeavesProxyTableEmpty) {
  RunningCore core{kBaseConfig,
                   {{"STANDIN_CORE_LISTENER_DELAY_MS", "3000"}},
                   base_extra(free_port(), free_port()),
                   false};
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!can_connect(core.ctrl) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  // Until the 3 s delay is over the controller answers with an empty table, so a client that takes
  // any 200 for readiness would go on too early. This is the state ready() waits out by looking
  // for GLOBAL.
  EXPECT_EQ(get(core.ctrl, "/proxies").js(), (json{{"proxies", json::object()}}));
  EXPECT_EQ(get(core.ctrl, "/proxies/GLOBAL").status, 404);
  EXPECT_FALSE(listens(core.pid, core.http_port));
  core.ready();
  EXPECT_TRUE(can_connect(core.http_port));
}

TEST(StandinCoreSwitches, ControllerDelayAndSlowAnswers) {
  RunningCore core{kBaseConfig,
                   {{"STANDIN_CORE_CONTROLLER_DELAY_MS", "3000"}, {"STANDIN_CORE_API_DELAY_MS", "300"}},
                   base_extra(free_port(), free_port()),
                   false};
  // Well inside the delay, which counts from the core's own start.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(listens(core.pid, core.ctrl));
  // ready() allows 10 s, which covers the 3 s before the controller opens and the 300 ms added to
  // each of its answers.
  core.ready();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get(core.ctrl, "/version").status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

// Each request a listener receives is logged before the dial, also when the dial fails (a name
// that does not resolve, an address that is not loopback).
TEST(StandinCoreSwitches, RequestLogHasEachRequestLine) {
  TempDir scratch;
  const fs::path log = scratch.path / "requests";
  RunningCore core{kBaseConfig, {{"STANDIN_CORE_REQUEST_LOG", log.string()}}, base_extra(free_port(), free_port())};
  asio::io_context io;
  // Sends `bytes` on a new connection and reads exactly reply_size bytes, ignoring the rest. If
  // the core closes earlier, the remainder stays NUL, so the comparison fails without an
  // exception.
  auto ask = [&](int port, const std::string& bytes, size_t reply_size) {
    tcp::socket s(io);
    s.connect(loopback(port));
    asio::write(s, asio::buffer(bytes));
    std::string reply(reply_size, '\0');
    boost::system::error_code ec;
    asio::read(s, asio::buffer(reply), ec);
    return reply;
  };
  EXPECT_EQ(ask(core.http_port, "GET http://probe.invalid/a?b HTTP/1.1\r\nHost: probe.invalid\r\n\r\n", 12),
            "HTTP/1.1 502");
  EXPECT_EQ(ask(core.http_port, "CONNECT probe.invalid:443 HTTP/1.1\r\nHost: probe.invalid:443\r\n\r\n", 12),
            "HTTP/1.1 502");
  // Greeting and request are sent in one go, without waiting for the method reply. Address type 3
  // is a host name with its length in front: 0x0D is 13, the length of "probe.invalid". The port
  // is 0x0050, which is 80, and the whole request has 20 bytes.
  const std::string socks = std::string("\x05\x01\x00", 3) +
                            std::string("\x05\x01\x00\x03\x0dprobe.invalid\x00\x50", 20);
  // Two replies run together: 05 00 accepts the method, and 05 05 opens the answer to the request
  // with a non-zero code, a failure.
  EXPECT_EQ(ask(core.socks_port, socks, 4), std::string("\x05\x00\x05\x05", 4));
  // The whole file is compared, so order and number of entries count, and ready()'s polling of the
  // controller must leave no trace. A SOCKS request is written as CONNECT with host and port,
  // without an HTTP version.
  EXPECT_EQ(read_file(log),
            "DEFAULT-HTTP GET http://probe.invalid/a?b HTTP/1.1\n"
            "DEFAULT-HTTP CONNECT probe.invalid:443 HTTP/1.1\n"
            "DEFAULT-SOCKS CONNECT probe.invalid:80\n");
}

TEST(StandinCoreSwitches, SigtermLogsShutdownAndExitsZero) {
  RunningCore core{kBaseConfig, {}, base_extra(free_port(), free_port())};
  kill(core.pid, SIGTERM);
  // Zero shows that the core handled the signal and exited by itself; a process killed by SIGTERM
  // would give -1 here.
  EXPECT_EQ(core.wait_exit(), 0);
  EXPECT_NE(core.out().find("level=warning msg=\"Mihomo shutting down\""), std::string::npos);
}

// ================================================================== GeoIP rules
// The first address of the first range that the IPv4 or IPv6 data gives `code`, outside the
// blocks the database leaves without a record.
std::string first_address_in(const std::string& code, bool ipv6) {
  // The adjacent literals are joined by the compiler, so the IPv6 data is the file whose path has
  // a 6 appended.
  std::ifstream in(ipv6 ? STANDIN_GEOIP_RANGES "6" : STANDIN_GEOIP_RANGES);
  std::string line;
  while (std::getline(in, line)) {
    // A line starts with the first address of its range and ends with the country code. The comma
    // in the comparison makes sure that the whole last field matches.
    if (line.empty() || line[0] == '#' || !line.ends_with("," + code)) continue;
    const std::string first = line.substr(0, line.find(','));
    if (ipv6) {
      if (first.starts_with("2001:") || first.starts_with("2002:")) continue;
      return first;
    }
    // The IPv4 data holds addresses as decimal numbers: 16777216 becomes 1.0.0.0. IPv6 addresses
    // are already text and are returned as they stand.
    const auto a = asio::ip::address_v4(static_cast<uint32_t>(std::stoul(first)));
    const unsigned top = a.to_bytes()[0];
    if (top == 0 || top == 10 || top == 100 || top == 127 || top >= 169) continue;
    return a.to_string();
  }
  return "";
}

const char* kGeoIpRules = "mixed-port: 0\nrules:\n  - GEOIP,CN,DIRECT\n  - MATCH,DIRECT\n";

TEST(StandinCoreGeoIp, RulesLoadWithADatabaseThatOpens) {
  struct Case {
    const char* file;      // written into the home dir; "" for none
    bool real;             // the built database, else a few bytes that are none
    int code;              // of -t
    bool file_kept;        // the core removes a database that does not open
    const char* contains;  // in the output
  };
  // The file name is matched without regard to case. A file that does not open ends with the same
  // download error as no file at all, and has been removed by then.
  const Case cases[] = {
      {"", false, 1, false, "rules[0] [GEOIP,CN,DIRECT] error: can't download MMDB: "},
      {"Country.mmdb", true, 0, true, "test is successful"},
      {"COUNTRY.MMDB", true, 0, true, "test is successful"},
      {"geoip.metadb", true, 0, true, "test is successful"},
      {"Country.mmdb", false, 1, false, "error: can't download MMDB: "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::ofstream(dir.path / "c.yaml") << kGeoIpRules;
    // With an empty name this is the directory itself, so every use below is guarded by a check of
    // c.file.
    const fs::path db = dir.path / c.file;
    if (*c.file && c.real) fs::copy_file(STANDIN_COUNTRY_MMDB, db);
    if (*c.file && !c.real) std::ofstream(db) << "not a MaxMind database";
    const auto r = run({"-t", "-d", dir.path.string(), "-f", (dir.path / "c.yaml").string()});
    EXPECT_EQ(r.code, c.code) << c.file << "\n" << r.out;
    EXPECT_NE(r.out.find(c.contains), std::string::npos) << c.file << "\n" << r.out;
    if (*c.file) {
      EXPECT_EQ(fs::exists(db), c.file_kept) << c.file;
    }
  }
  // The local-network code needs no database.
  TempDir dir;
  std::ofstream(dir.path / "c.yaml") << "rules:\n  - GEOIP,LAN,DIRECT\n";
  EXPECT_EQ(run({"-t", "-d", dir.path.string(), "-f", (dir.path / "c.yaml").string()}).code, 0);
}

// Returns only the proxy's reply head and then closes the tunnel, which is enough to see whether
// the dial succeeded.
std::string connect_via_http_proxy(int proxy_port, const std::string& target) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(loopback(proxy_port));
  asio::write(s, asio::buffer("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
  return read_head(s);
}

TEST(StandinCoreGeoIp, RoutesByTheCountryOfTheAddress) {
  UpstreamProxy up;
  Origin origin;
  RunningCore core(R"(port: {HTTP}
external-controller: 127.0.0.1:{CTRL}
secret: "{SECRET}"
proxies:
  - {name: up, type: http, server: 127.0.0.1, port: {UP}}
rules:
  - GEOIP,CN,DIRECT
  - GEOIP,us,up
  - MATCH,DIRECT
)",
                   {}, {{"{UP}", std::to_string(up.peer.port())}}, true,
                   [](const fs::path& home) { fs::copy_file(STANDIN_COUNTRY_MMDB, home / "Country.mmdb"); });
  // Taken from the data at run time, so no address is written into the test. An empty result means
  // that the data has no usable range for that code, and the ASSERT stops the test before it dials
  // anything.
  const std::string cn = first_address_in("CN", false), cn6 = first_address_in("CN", true),
                    us = first_address_in("US", false);
  ASSERT_FALSE(cn.empty() || cn6.empty() || us.empty());

  // Chinese addresses go DIRECT, which the stand-in refuses off loopback; the rule is in the log.
  for (const std::string& target : {cn + ":80", "[" + cn6 + "]:80", "[::ffff:" + cn + "]:80"}) {
    EXPECT_TRUE(connect_via_http_proxy(core.http_port, target).starts_with("HTTP/1.1 502")) << target;
    // All three targets get the same 502, so only the log proves which rule matched. The last form
    // is the IPv4 address mapped into IPv6, which must be looked up as the IPv4 address it holds.
    EXPECT_NE(core.out().find("--> " + target + " match GeoIP(CN) using DIRECT"), std::string::npos) << target << "\n"
                                                                                                     << core.out();
  }
  // The rule's code is compared without case: an American address goes through the node.
  EXPECT_TRUE(connect_via_http_proxy(core.http_port, us + ":443").starts_with("HTTP/1.1 200")) << us;
  // Comparing the whole list also proves that none of the three requests before went through the
  // node.
  EXPECT_EQ(up.seen(), std::vector<std::string>{"CONNECT " + us + ":443"});
  // Loopback has no country and falls through to MATCH.
  EXPECT_TRUE(fetch_via_http_proxy(core.http_port, origin.peer.port()).ends_with("direct"));
  EXPECT_NE(core.out().find("127.0.0.1:" + std::to_string(origin.peer.port()) + " match Match() using DIRECT"),
            std::string::npos)
      << core.out();
}

}  // namespace
