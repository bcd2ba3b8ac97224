/*
 * Runs the core as a child process and finds its controller by reading the log the child writes.
 * Construction waits twice, up to 60 seconds each: first for the log to name an address, then for
 * a GET on that address to show the GLOBAL group. get and put build a client per call and send the
 * secret as a bearer token, so calls share no connection.
 */
#include "standin_core.hpp"

#include <chrono>
#include <csignal>
#include <stdexcept>

#include "eventually.hpp"
#include "framework/http/client.hpp"
#include "scratch.hpp"

namespace velq::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kListening = "RESTful API listening at: ";

// The controller's address from the core's log, once it has said it.
std::string reported_address(const std::string& log) {
    const auto at = log.find(kListening);
    if (at == std::string::npos) return {};
    const auto from = at + kListening.size();
    const auto end = log.find_first_of("\"\r\n", from);
    if (end == std::string::npos) return {};
    return log.substr(from, end - from);
}

}  // namespace

StandinCore::StandinCore(const std::filesystem::path& config, std::string secret)
    : log_(config.parent_path() / "core.log"), secret_(std::move(secret)) {
    const std::string home = config.parent_path().string();
    process_ = std::make_unique<StandinProcess>(std::vector<std::string>{"-d", home, "-f", config.string()},
                                                StandinProcess::Parent::ThisTest, std::map<std::string, std::string>{},
                                                log_);
    // When this or a later step throws, the destructor below does not run, but process_ is already
    // a complete member and its own destructor kills the child.
    if (process_->pid() <= 0) throw std::runtime_error("the stand-in core did not start");
    std::string address;
    // The test also ends when the process does, so a core that exits at start fails at once with
    // its log in the message instead of using up the 60 seconds.
    eventually([&] { return !(address = reported_address(output())).empty() || process_->ended(); }, 60s);
    if (address.empty()) throw std::runtime_error("the stand-in core reported no controller: " + output());
    base_url_ = "http://" + address;
    const bool ready = eventually(
        [&] {
            try {
                const auto proxies = get("/proxies");
                // get throws while the controller refuses connections or answers with another
                // status; the catch turns that into "not yet".
                return proxies.is_object() && proxies["proxies"].contains("GLOBAL");
            } catch (const std::exception&) {
                return false;
            }
        },
        60s);
    if (!ready) throw std::runtime_error("the stand-in core did not become ready: " + output());
}

// SIGTERM lets the core shut down itself. end also reaps the child and clears its pid, so the
// SIGKILL in StandinProcess's destructor then finds nothing to do.
StandinCore::~StandinCore() { process_->end(SIGTERM); }

nlohmann::json StandinCore::get(std::string_view path) const {
    auto client = http::Client::build({5000ms, std::nullopt, {}});
    if (!client) throw std::runtime_error(client.error());
    http::Request request;
    request.url = base_url_ + std::string(path);
    request.headers.push_back({"Authorization", "Bearer " + secret_});
    auto response = client->request(request);
    if (!response) throw std::runtime_error(response.error().text());
    if (response->status != 200) throw std::runtime_error("GET " + std::string(path) + ": " + response->body);
    return nlohmann::json::parse(response->body);
}

void StandinCore::put(std::string_view path, const nlohmann::json& body) const {
    auto client = http::Client::build({5000ms, std::nullopt, {}});
    if (!client) throw std::runtime_error(client.error());
    http::Request request;
    request.method = http::Method::Put;
    request.url = base_url_ + std::string(path);
    request.headers.push_back({"Authorization", "Bearer " + secret_});
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = body.dump();
    auto response = client->request(request);
    if (!response) throw std::runtime_error(response.error().text());
    // Accepts the whole 2xx range, where get insists on 200: 204 / 100 is 2, so an answer without
    // a body passes.
    if (response->status / 100 != 2) throw std::runtime_error("PUT " + std::string(path) + ": " + response->body);
}

std::string StandinCore::output() const { return read_file(log_); }

}  // namespace velq::test
