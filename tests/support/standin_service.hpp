#pragma once
// The stand-in account service (tools/standin-service) started by a test on a free loopback
// port; stopped when the object goes. Its start-up line gives the base, the relays, the relay
// key and the demo account; switches and the request log go through its /control paths.

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "framework/http/client.hpp"

namespace velq::test {

class StandinService {
public:
    // `port` 0 takes a free one.
    explicit StandinService(const std::string& switches_json = "", int port = 0) {
        int out[2];
        if (::pipe(out) != 0) return;
        const std::string script = std::string(VELQ_SOURCE_DIR) + "/tools/standin-service/standin_service.py";
        std::vector<std::string> args = {"python3", script, "--port", std::to_string(port)};
        if (!switches_json.empty()) args.insert(args.end(), {"--switches", switches_json});
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            ::execvp("python3", argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(out[0]);
        info_ = nlohmann::json::parse(line, nullptr, false);
    }
    ~StandinService() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    StandinService(const StandinService&) = delete;
    StandinService& operator=(const StandinService&) = delete;

    bool started() const { return info_.is_object(); }
    std::string base() const { return info_.value("base", ""); }
    std::vector<std::string> relays() const { return info_.value("relays", std::vector<std::string>{}); }
    std::string relay_key() const { return info_.value("relayKey", ""); }
    std::string email() const { return info_.value("email", ""); }
    std::string password() const { return info_.value("password", ""); }

    // Merges switches ({"status": {"/v1/config": 503}}, {"expired": true}, ...).
    void set(const nlohmann::json& switches) const { request(http::Method::Post, "/control", switches.dump()); }
    void reset() const { request(http::Method::Get, "/control/reset"); }
    // Every request seen so far: {method, path, cookie, userAgent, body}.
    nlohmann::json log() const { return nlohmann::json::parse(request(http::Method::Get, "/control/log")); }

private:
    std::string request(http::Method method, const std::string& path, std::string body = {}) const {
        auto client = http::Client::build({});
        http::Request r;
        r.method = method;
        r.url = base() + path;
        if (!body.empty()) r.body = std::move(body);
        auto response = client->request(r);
        return response ? response->body : std::string();
    }

    pid_t pid_ = -1;
    nlohmann::json info_;
};

}  // namespace velq::test
