/*
 * Serves scripted replies from one background thread that runs an io_context. An accept loop
 * starts one coroutine per connection, which parses a request, records it, asks the handler for a
 * Reply and writes that out, then goes round again while the connection is kept alive. The test's
 * thread reads the records and swaps the handler under the mutex the coroutines also take.
 * Destruction stops the context and joins the thread before the shared state goes.
 */
#include "test_http_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "framework/http/status.hpp"

namespace velq::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

bool iequals(std::string_view a, std::string_view b) {
    // The four-iterator form of std::equal is false for different lengths, so a prefix does not
    // match. The casts matter because tolower is undefined for negative char values.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

bool has_header(const Reply& reply, std::string_view name) {
    return std::any_of(reply.headers.begin(), reply.headers.end(),
                       [&](const auto& h) { return iequals(h.first, name); });
}

std::string head_of(const Reply& reply) {
    std::string head = fmt::format("HTTP/1.1 {}\r\n", http::status_text(reply.status));
    for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
    // HTTP gives 1xx, 204 and 304 answers no body, so no length is added for them.
    const bool bodiless = reply.status < 200 || reply.status == 204 || reply.status == 304;
    // A framing header set by the handler wins. Otherwise a body of "hello" announces 5, or 10
    // when content_length is 10, and serve then closes after the 5 bytes.
    if (!bodiless && !has_header(reply, "Content-Length") && !has_header(reply, "Transfer-Encoding")) {
        head += fmt::format("Content-Length: {}\r\n", reply.content_length.value_or(reply.body.size()));
    }
    head += "\r\n";
    return head;
}

Reply typed(int status, std::string_view content_type, std::string body) {
    Reply r;
    r.status = status;
    r.headers = {{"Content-Type", std::string(content_type)}};
    r.body = std::move(body);
    return r;
}

std::string loopback_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

}  // namespace

std::optional<std::string> SeenRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) return v;
    }
    return std::nullopt;
}

Reply Reply::json(int status, std::string body) {
    return typed(status, "application/json; charset=utf-8", std::move(body));
}

Reply Reply::text(int status, std::string body) { return typed(status, "text/plain; charset=utf-8", std::move(body)); }

Reply Reply::chunked(int status, std::size_t size, std::size_t piece, char fill) {
    Reply r = typed(status, "text/plain; charset=utf-8", {});
    r.headers.emplace_back("Transfer-Encoding", "chunked");
    const std::string head = fmt::format("{:x}\r\n", piece);
    // `piece` must be above zero or the loop never advances. Size 10 with piece 4 gives chunks of
    // 4, 4 and 2, the last with its own length line; size 0 leaves just the closing chunk. Lengths
    // are in hex, so a piece of 16 is written as "10".
    for (std::size_t at = 0; at < size; at += piece) {
        const std::size_t n = std::min(piece, size - at);
        r.body += n == piece ? head : fmt::format("{:x}\r\n", n);
        r.body.append(n, fill);
        r.body += "\r\n";
    }
    r.body += "0\r\n\r\n";
    // One write per chunk.
    r.trickle_bytes = head.size() + piece + 2;
    return r;
}

struct TestHttpServer::Impl {
    // Guards handler, seen and connections, which the server thread and the test's thread both
    // use. port needs no lock: it is set before the thread starts and not changed after.
    mutable std::mutex mutex;
    Handler handler;
    std::vector<SeenRequest> seen;
    std::size_t connections = 0;
    std::uint16_t port = 0;

    // Declared after the data the connections use, so it is destroyed first, together with
    // the suspended connection coroutines.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) {
                // An aborted accept or a closed acceptor ends the loop; after another error, such
                // as a client gone before it was accepted, the server goes on accepting.
                if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
                continue;
            }
            {
                std::lock_guard lock(mutex);
                ++connections;
            }
            // The coroutine owns the socket, so returning from serve closes the connection.
            // Detached, it does not hold up the next accept.
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        std::string data;  // bytes read but not yet parsed
        asio::steady_timer timer(io);
        auto tuple = asio::as_tuple(asio::use_awaitable);
        for (;;) {
            // The read may go past the blank line, into the body or even the next request.
            // head_size stops just after the blank line, which keeps those extra bytes out of the
            // recorded head.
            auto [head_read_ec, head_size] = co_await asio::async_read_until(socket, asio::dynamic_buffer(data),
                                                                             "\r\n\r\n", tuple);
            if (head_read_ec) co_return;
            std::string raw_head = data.substr(0, head_size);

            beast::http::request_parser<beast::http::string_body> parser;
            // Without eager, put would stop after the header and leave the body unparsed. A
            // request above either limit below is a parse error: the connection closes with
            // nothing recorded.
            parser.eager(true);
            parser.body_limit(64 * 1024 * 1024);
            parser.header_limit(64 * 1024);
            std::size_t used = 0;
            for (;;) {
                beast::error_code parse_ec;
                // `used` counts the bytes already parsed, so each round hands over the unparsed
                // rest. With a Content-Length of 10 and 4 body bytes here, put takes the header
                // and those 4, is not done, and more is read. The pointer is taken anew each time
                // because append may move the data.
                used += parser.put(asio::buffer(data.data() + used, data.size() - used), parse_ec);
                if (parser.is_done()) break;
                if (parse_ec && parse_ec != beast::http::error::need_more) co_return;
                char more[4096];
                auto [ec, n] = co_await socket.async_read_some(asio::buffer(more), tuple);
                if (ec) co_return;
                data.append(more, n);
            }
            // Drops this request alone; the start of a following one stays for the next round.
            data.erase(0, used);
            auto& message = parser.get();

            SeenRequest seen_request;
            seen_request.head = std::move(raw_head);
            seen_request.method = std::string(message.method_string());
            seen_request.target = std::string(message.target());
            for (const auto& field : message) {
                seen_request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            }
            seen_request.body = message.body();
            const bool keep_alive = message.keep_alive();

            Handler current;
            {
                std::lock_guard lock(mutex);
                // Recorded before the handler runs, so a request shows up in requests() even when
                // it gets no answer. The handler is copied and called outside the lock, so it may
                // itself call requests() or set_handler() without a deadlock.
                seen.push_back(seen_request);
                current = handler;
            }
            Reply reply = current ? current(seen_request) : Reply::text(404, "no handler");

            if (reply.close_without_answer) co_return;
            if (reply.never_answer) {
                // Hold the connection; notice only when the peer goes away.
                char sink[256];
                // What the client still sends here is thrown away, so further requests on this
                // connection are not recorded.
                for (;;) {
                    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), tuple);
                    if (ec) co_return;
                }
            }
            if (reply.head_delay.count() > 0) {
                timer.expires_after(reply.head_delay);
                co_await timer.async_wait(tuple);
            }
            // The string from head_of lives until the end of this whole expression, past the
            // suspension, so the buffer stays valid during the write.
            auto [head_ec, head_n] = co_await asio::async_write(socket, asio::buffer(head_of(reply)), tuple);
            if (head_ec) co_return;

            const std::string& body = reply.body;
            if (reply.trickle_bytes == 0) {
                auto [ec, n] = co_await asio::async_write(socket, asio::buffer(body), tuple);
                if (ec) co_return;
            } else {
                for (std::size_t at = 0; at < body.size(); at += reply.trickle_bytes) {
                    // The first piece goes out without a wait: 10 bytes in pieces of 4 are sent as
                    // 4, 4 and 2, with two waits between them.
                    if (at > 0) {
                        timer.expires_after(reply.trickle_interval);
                        co_await timer.async_wait(tuple);
                    }
                    const auto piece = std::min(reply.trickle_bytes, body.size() - at);
                    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(body.data() + at, piece), tuple);
                    if (ec) co_return;
                }
            }
            // The client still expects the missing bytes. Left open, the connection would keep it
            // waiting, and the next answer would be taken for the rest of this body.
            const bool cut_short = reply.content_length && *reply.content_length > body.size();
            if (cut_short || reply.close_after || !keep_alive) {
                boost::system::error_code ignored;
                socket.shutdown(tcp::socket::shutdown_both, ignored);
                co_return;
            }
        }
    }
};

TestHttpServer::TestHttpServer(Handler handler) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    // Port 0 lets the system choose, so the number can be read back only after bind.
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    // Spawned before the thread starts, because run() returns at once when the context has no
    // work. The acceptor already listens by then, so a client may connect as soon as the
    // constructor returns.
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

TestHttpServer::~TestHttpServer() {
    // stop() makes run() return even with connections held open or timers pending. The join waits
    // for a handler still running and must come before Impl goes, as destroying a joinable
    // std::thread ends the program.
    impl_->io.stop();
    impl_->thread.join();
}

std::uint16_t TestHttpServer::port() const { return impl_->port; }

std::string TestHttpServer::base_url() const { return loopback_url(port()); }

void TestHttpServer::set_handler(Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::move(handler);
}

std::vector<SeenRequest> TestHttpServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    // Returns a copy made under the lock, so the caller can go through it while the server records
    // more.
    return impl_->seen;
}

std::size_t TestHttpServer::connection_count() const {
    std::lock_guard lock(impl_->mutex);
    // Counts accepted connections, not requests: two requests over one kept-alive connection add
    // one.
    return impl_->connections;
}

std::uint16_t free_port() {
    asio::io_context io;
    // The acceptor closes on return, which frees the port again; another process may take it
    // before the caller does.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return acceptor.local_endpoint().port();
}

struct RefusingPort::Impl {
    asio::io_context io;
    tcp::socket socket{io};
};

RefusingPort::RefusingPort() : impl_(std::make_unique<Impl>()) {
    impl_->socket.open(tcp::v4());
    // Bound without listen(), so the system refuses connection attempts while the port stays
    // taken.
    impl_->socket.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    port_ = impl_->socket.local_endpoint().port();
}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header just
// declares it.
RefusingPort::~RefusingPort() = default;

std::string RefusingPort::base_url() const { return loopback_url(port_); }

}  // namespace velq::test
