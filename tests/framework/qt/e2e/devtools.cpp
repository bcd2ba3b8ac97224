/*
 * Drives a page through the browser's DevTools protocol over blocking sockets on the loopback
 * address. connect() polls the HTTP list of targets until a matching page accepts a WebSocket, and
 * the resulting object keeps that one connection. eval() wraps an expression in a call(), which
 * sends a numbered request and reads until the reply with the same number comes. wait_true() and
 * the timing helpers are built on eval(). Network and parse exceptions are turned into error
 * strings. Requests share the socket and the counter without a lock, so one object serves one
 * thread at a time.
 */
#include "devtools.hpp"

#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace velq::e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

// The context is declared before the stream that is built on it, so it is also destroyed after it.
struct DevTools::Impl {
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    int next_id = 1;
};

namespace {

// Opens a new connection for each request. The calls are synchronous, so the local io_context need
// not be run. Refused connections and bodies that are not JSON both come back as error text.
std::expected<json, std::string> http_get_json(int port, const std::string& target) {
    try {
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
        http::request<http::empty_body> req{http::verb::get, target, 11};
        req.set(http::field::host, "127.0.0.1");
        http::write(socket, req);
        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        http::read(socket, buffer, res);
        return json::parse(res.body());
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace

DevTools::DevTools(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DevTools::~DevTools() {
    beast::error_code ec;
    // Closes the TCP socket without a WebSocket closing handshake, which could block or fail. The
    // error code overload keeps the destructor from throwing.
    impl_->ws.next_layer().close(ec);
}

// Keeps trying because the browser may not listen yet or the page may not be listed yet. On
// timeout the caller gets the latest recorded reason.
std::expected<std::unique_ptr<DevTools>, std::string> DevTools::connect(int port, const std::string& url_prefix,
                                                                        std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string last = "no page listed";
    while (std::chrono::steady_clock::now() < deadline) {
        auto list = http_get_json(port, "/json/list");
        if (list && list->is_array()) {
            for (const auto& target : *list) {
                if (target.value("type", "") != "page") continue;
                // rfind with position 0 matches only at the start, so this is a prefix test.
                if (target.value("url", "").rfind(url_prefix, 0) != 0) continue;
                std::string ws_url = target.value("webSocketDebuggerUrl", "");
                auto path_at = ws_url.find('/', std::string("ws://").size());
                if (path_at == std::string::npos) continue;
                try {
                    auto impl = std::make_unique<Impl>();
                    impl->ws.next_layer().connect(
                        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
                    impl->ws.handshake("127.0.0.1:" + std::to_string(port), ws_url.substr(path_at));
                    return std::unique_ptr<DevTools>(new DevTools(std::move(impl)));
                } catch (const std::exception& e) {
                    // A failed attempt does not end the search; the remaining targets are tried
                    // and then the list is fetched again.
                    last = e.what();
                }
            }
            last = "no page with " + url_prefix + " in " + list->dump();
        } else if (!list) {
            last = list.error();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::unexpected(last);
}

// Promises are awaited, so an async expression gives its final value, and results come as plain
// JSON and not as object handles. A script that throws gives an error starting with "exception: ",
// which sets it apart from a failed connection.
std::expected<json, std::string> DevTools::eval(const std::string& expression) {
    auto result = call("Runtime.evaluate",
                       {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}});
    if (!result) return result;
    try {
        if (result->contains("exceptionDetails")) {
            const json& details = (*result)["exceptionDetails"];
            json thrown = details.contains("exception") ? details["exception"] : json();
            // A thrown string is used as it is and other plain values as JSON, so throw 42 reads
            // "42". Error objects carry no value but a description, and the general text is the
            // last resort.
            std::string text = thrown.contains("value")
                                   ? (thrown["value"].is_string() ? thrown["value"].get<std::string>()
                                                                  : thrown["value"].dump())
                               : thrown.contains("description") ? thrown["description"].get<std::string>()
                                                                : details.value("text", "");
            return std::unexpected("exception: " + text);
        }
        // An undefined result has no "value" member and becomes null.
        return (*result)["result"].value("value", json());
    } catch (const std::exception& e) {
        return std::unexpected(std::string("devtools: ") + e.what());
    }
}

// Blocks until the matching reply arrives or the connection fails.
std::expected<json, std::string> DevTools::call(const std::string& method, const json& params) {
    try {
        int id = impl_->next_id++;
        json request = {{"id", id}, {"method", method}, {"params", params}};
        impl_->ws.text(true);
        impl_->ws.write(asio::buffer(request.dump()));
        for (;;) {
            beast::flat_buffer buffer;
            impl_->ws.read(buffer);
            json message = json::parse(beast::buffers_to_string(buffer.data()));
            // Events from the browser have no id and read as -1, which cannot match because ids
            // count up from 1. They are dropped here.
            if (message.value("id", -1) != id) continue;
            if (message.contains("error")) return std::unexpected("protocol: " + message["error"].dump());
            return message.value("result", json::object());
        }
    } catch (const std::exception& e) {
        return std::unexpected(std::string("devtools: ") + e.what());
    }
}

// Only a real boolean true counts; a truthy 1 does not. Failed evaluations are retried, as the
// page may still be loading. The limit is checked between evaluations, so a slow one can run past
// it, and a limit of zero returns false without asking.
bool DevTools::wait_true(const std::string& expression, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto value = eval(expression);
        if (value && value->is_boolean() && value->get<bool>()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The clock runs inside the page, so the DevTools traffic is not measured. Each call is awaited
// before the next starts. The name is pasted into single quotes in the script, so it must not hold
// a quote itself.
std::vector<double> round_trips(DevTools& page, const std::string& name, int n) {
    auto value = page.eval("(async () => { const t = []; for (let i = 0; i < " + std::to_string(n) +
                           "; i++) { const s = performance.now(); await window.velquarrine.invoke('" + name +
                           "'); t.push(performance.now() - s); } return t; })()");
    // An empty list stands for any failure; the error text is not passed on.
    if (!value || !value->is_array()) return {};
    return value->get<std::vector<double>>();
}

// Times a whole batch and divides, which evens out a coarse page clock: 50 calls in 100 ms give
// one value of 2. The result has one mean per batch, and per_batch must be at least 1 for the
// division to make sense.
std::vector<double> round_trip_means(DevTools& page, const std::string& name, int batches, int per_batch) {
    auto value = page.eval("(async () => { const t = []; for (let b = 0; b < " + std::to_string(batches) +
                           "; b++) { const s = performance.now(); for (let i = 0; i < " + std::to_string(per_batch) +
                           "; i++) await window.velquarrine.invoke('" + name + "'); t.push((performance.now() - s) / " +
                           std::to_string(per_batch) + "); } return t; })()");
    if (!value || !value->is_array()) return {};
    return value->get<std::vector<double>>();
}

}  // namespace velq::e2e
