#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for tests and benchmarks. It listens on a free
// port, answers each request with the Reply its handler returns, and records what it saw.
// Replies can be delayed, trickled, cut short, held without an answer, or closed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velq::test {

struct SeenRequest {
    std::string method;
    std::string target;  // as sent, path and query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The request line and header lines exactly as received, up to the blank line.
    std::string head;

    // First header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Content-Length to announce; the body's size when unset. A value larger than the body
    // makes the body end early: the connection is closed after what there is.
    std::optional<std::size_t> content_length;
    // Waits before anything of the answer is sent.
    std::chrono::milliseconds head_delay{0};
    // Sends the body in pieces of this many bytes, one piece per trickle_interval
    // (0: the whole body at once).
    std::size_t trickle_bytes = 0;
    std::chrono::milliseconds trickle_interval{0};
    // Reads the request and then never answers; the connection stays open until the
    // client leaves or the server stops.
    bool never_answer = false;
    // Closes the connection right after reading the request, without answering.
    bool close_without_answer = false;
    // Closes the connection after the answer.
    bool close_after = false;

    static Reply json(int status, std::string body);
    static Reply text(int status, std::string body);
    // A body of `size` bytes of `fill` without a length: chunked, `piece` bytes a chunk, each
    // chunk one write.
    static Reply chunked(int status, std::size_t size, std::size_t piece, char fill = '#');
};

class TestHttpServer {
public:
    using Handler = std::function<Reply(const SeenRequest&)>;

    // The handler runs on the server's own thread, one request at a time.
    explicit TestHttpServer(Handler handler);
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>"
    std::string base_url() const;

    void set_handler(Handler handler);
    std::vector<SeenRequest> requests() const;
    std::size_t connection_count() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A loopback TCP port that was free a moment ago.
std::uint16_t free_port();

// A loopback port that refuses connections for as long as the object lives: it is bound
// but never listened on, so no other server can take it meanwhile.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string base_url() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

}  // namespace velq::test
