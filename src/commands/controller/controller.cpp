/*
 * Sends requests to the core's controller and turns each outcome into a value or one failure text.
 * Reads that need a body go through get_text, changes through send_without_result; both build a
 * client of their own and judge the status in one place. The awaitable forms do no work
 * themselves: each moves its arguments into a job that runs the matching blocking form on the
 * pool. Jobs may overlap, so the two pieces of shared state are an atomic count of changing
 * requests and the last parsed /proxies answer behind a mutex.
 */
#include "commands/controller/controller.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "framework/http/status.hpp"
#include "framework/json/value.hpp"
#include "framework/runtime/runtime.hpp"

namespace velq::commands {
namespace {

// Compare two readings for equality and don't test for odd or even: one request takes the count
// from 0 to 1 to 2, but with two overlapping requests it also stands at 2 while both are under
// way.
std::atomic<std::uint64_t> changes{0};

// Appends the header and does not replace one, so call it once per request.
void set_json_body(http::Request& request, const json::Value& body) {
    request.body = json::dump(body);
    request.headers.push_back({"Content-Type", "application/json"});
}

// Shared by PUT, DELETE and PATCH: success on 2xx without reading the body; otherwise the
// status text and the body text (empty when the body cannot be read).
std::expected<void, std::string> send_without_result(const ControllerTarget& target, http::Request request,
                                                     std::string_view failure_prefix) {
    // Built before the count is touched: a client that cannot be built changes nothing in the
    // core, leaves the count alone and answers its own text without the failure prefix.
    auto client = build_http_client(target.timeout);
    if (!client) return std::unexpected(client.error());
    request.skip_success_body = true;
    changes.fetch_add(1);
    auto response = client->request(request);
    // Raised before the outcome is looked at, so a failed request counts as ended too. A PUT that
    // times out still moves the count by two, which matters because the core may have applied it.
    changes.fetch_add(1);
    if (!response) {
        return std::unexpected(fmt::format("{}: {}", failure_prefix, response.error().text()));
    }
    if (response->is_success()) return {};
    // A refusal whose body cannot be read is still reported as a refusal; the text then simply
    // ends after the status and a space.
    const std::string body = response->body_error ? std::string() : response->text();
    return std::unexpected(fmt::format("{}: {} {}", failure_prefix, http::status_text(response->status), body));
}

// The successful GET with its body decoded, or the failure text controller_get_json gives.
std::expected<std::string, std::string> get_text(std::string_view secret, std::string_view path,
                                                 const ControllerTarget& target) {
    auto client = build_http_client(target.timeout);
    if (!client) return std::unexpected(client.error());
    auto response = controller_get_blocking(*client, secret, path, target);
    if (!response) {
        return std::unexpected(fmt::format("GET {}: {}", path, response.error().text()));
    }
    // The body is read before the status is looked at.
    if (response->body_error) {
        // An unreadable body wins over the status, so a 500 with a broken body answers the read
        // failure and its status is not told.
        return std::unexpected(fmt::format("read body: {}", response->body_error->text()));
    }
    std::string text = response->text();
    if (!response->is_success()) {
        return std::unexpected(fmt::format("GET {}: {} {}", path, http::status_text(response->status), text));
    }
    return text;
}

// The last /proxies text parsed and its value. A big subscription's answer is most of a megabyte
// and its parse most of a poll's work.
struct KeptProxies {
    // Guards text and value as a pair: a value that is set is the parse of the text beside it.
    std::mutex mutex;
    std::string text;
    // Null until the first successful parse. Being shared and const, a value already handed out
    // stays valid and unchanged after another answer takes its place here.
    std::shared_ptr<const json::Value> value;
};

KeptProxies& kept_proxies() {
    // Built on first use, which the language makes safe when several threads arrive together.
    static KeptProxies kept;
    return kept;
}

}  // namespace

std::uint64_t controller_changes() { return changes.load(); }

std::expected<http::Client, std::string> build_http_client(std::chrono::milliseconds timeout) {
    http::ClientSettings settings;
    // The timeout is the one setting given here; going without a proxy and a user agent rests on
    // the defaults of ClientSettings, so a change to those defaults reaches every controller
    // request.
    settings.timeout = timeout;
    auto client = http::Client::build(std::move(settings));
    if (!client) return std::unexpected(fmt::format("http client: {}", client.error()));
    return std::move(*client);
}

std::string bearer_value(std::string_view secret) { return fmt::format("Bearer {}", secret); }

std::string controller_url(const ControllerTarget& target, std::string_view path) {
    // Plain joining: no slash is added and nothing is escaped, so the base must end without a
    // slash and the path begin with one.
    return fmt::format("{}{}", target.base, path);
}

http::Request controller_request(http::Method method, std::string_view secret, std::string_view path,
                                 const ControllerTarget& target) {
    http::Request request;
    request.method = method;
    request.url = controller_url(target, path);
    request.headers.push_back({"Authorization", bearer_value(secret)});
    return request;
}

// An http::Error means that no response came; a 404 is a response like any other here, and the
// caller must check both the status and body_error. Of the target only the base is used.
std::expected<http::Response, http::Error> controller_get_blocking(const http::Client& client, std::string_view secret,
                                                                   std::string_view path,
                                                                   const ControllerTarget& target) {
    return client.request(controller_request(http::Method::Get, secret, path, target));
}

std::expected<json::Value, std::string> controller_get_json_blocking(std::string_view secret, std::string_view path,
                                                                     const ControllerTarget& target) {
    auto text = get_text(secret, path, target);
    if (!text) return std::unexpected(std::move(text.error()));
    // Tested before the parse because empty text is not valid JSON and would otherwise turn a
    // successful answer into a failure.
    if (text->empty()) return json::Value(nullptr);
    auto value = json::parse_value(*text);
    // The word parse in the text tells a successful answer with a malformed body from a request
    // that was refused.
    if (!value) return std::unexpected(fmt::format("GET {} parse: {}", path, value.error()));
    return std::move(*value);
}

// Takes the lock twice, to look and to store, and parses in between. Two callers with the same new
// bytes may therefore both parse; each gets a correct value for its own text, and the later store
// is the one that stays.
std::expected<std::shared_ptr<const json::Value>, std::string> parse_proxies_text(std::string text) {
    KeptProxies& kept = kept_proxies();
    {
        std::lock_guard lock(kept.mutex);
        // The value is tested first because the kept text starts out empty: without that test, an
        // empty text on the first call would match and answer a null pointer.
        if (kept.value && kept.text == text) return kept.value;
    }
    // Parsed outside the lock: a slow parse never holds up a caller whose bytes are kept.
    auto parsed = json::parse_value(text);
    // Leaves before the second lock, so a malformed answer does not push out the last good one.
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    auto value = std::make_shared<const json::Value>(std::move(*parsed));
    std::lock_guard lock(kept.mutex);
    // Moved only now, since the parse above still had to read it. Text and value change under one
    // lock; otherwise a caller could match the new text and be given the old value.
    kept.text = std::move(text);
    kept.value = value;
    return value;
}

std::expected<std::shared_ptr<const json::Value>, std::string> controller_get_proxies_blocking(
    std::string_view secret, const ControllerTarget& target) {
    constexpr std::string_view path = "/proxies";
    auto text = get_text(secret, path, target);
    if (!text) return std::unexpected(std::move(text.error()));
    // Answered here so that an empty body neither reaches the parser nor replaces the kept answer.
    // The pointer is not null; it points at a JSON null, so callers must look at the value.
    if (text->empty()) return std::make_shared<const json::Value>(nullptr);
    auto value = parse_proxies_text(std::move(*text));
    if (!value) return std::unexpected(fmt::format("GET {} parse: {}", path, value.error()));
    return std::move(*value);
}

std::expected<void, std::string> controller_put_blocking(std::string_view secret, std::string_view path,
                                                         const json::Value& body, const ControllerTarget& target) {
    auto request = controller_request(http::Method::Put, secret, path, target);
    set_json_body(request, body);
    // The formatted prefix is a temporary passed as a view; it lives until the end of this full
    // expression, which covers the whole request.
    return send_without_result(target, std::move(request), fmt::format("PUT {}", path));
}

std::expected<void, std::string> controller_delete_blocking(std::string_view secret, std::string_view path,
                                                            const ControllerTarget& target) {
    return send_without_result(target, controller_request(http::Method::Delete, secret, path, target),
                               fmt::format("DELETE {}", path));
}

std::expected<void, std::string> patch_core_mode_blocking(std::string_view secret, std::string_view mode,
                                                          const ControllerTarget& target) {
    auto request = controller_request(http::Method::Patch, secret, "/configs", target);
    // One inner pair that begins with a string makes an object, so the mode Rule is sent as
    // {"mode":"Rule"}. The mode is not checked here.
    set_json_body(request, json::Value{{"mode", std::string(mode)}});
    return send_without_result(target, std::move(request), "PATCH /configs mode");
}

// The prefix comes from the caller because different settings share the path /configs; it lets the
// failure text say which one was being changed.
std::expected<void, std::string> patch_configs_blocking(std::string_view secret, const json::Value& body,
                                                        std::string_view failure_prefix,
                                                        const ControllerTarget& target) {
    auto request = controller_request(http::Method::Patch, secret, "/configs", target);
    set_json_body(request, body);
    return send_without_result(target, std::move(request), failure_prefix);
}

// The awaitable forms own copies of their arguments: a cancelled awaiter returns at once
// while the request already under way finishes on the pool. The jobs are named before the
// co_await (see the runtime's note on GCC 12 and lambda temporaries).

boost::asio::awaitable<std::expected<http::Response, http::Error>> controller_get(http::Client client,
                                                                                  std::string secret, std::string path,
                                                                                  ControllerTarget target) {
    auto job = [client = std::move(client), secret = std::move(secret), path = std::move(path),
                target = std::move(target)] { return controller_get_blocking(client, secret, path, target); };
    co_return co_await rt::blocking(std::move(job));
}

boost::asio::awaitable<std::expected<json::Value, std::string>> controller_get_json(std::string secret,
                                                                                    std::string path,
                                                                                    ControllerTarget target) {
    auto job = [secret = std::move(secret), path = std::move(path), target = std::move(target)] {
        return controller_get_json_blocking(secret, path, target);
    };
    co_return co_await rt::blocking(std::move(job));
}

boost::asio::awaitable<std::expected<std::shared_ptr<const json::Value>, std::string>> controller_get_proxies(
    std::string secret, ControllerTarget target) {
    // The job answers a shared pointer, so handing a large answer back from the pool copies no
    // JSON.
    auto job = [secret = std::move(secret), target = std::move(target)] {
        return controller_get_proxies_blocking(secret, target);
    };
    co_return co_await rt::blocking(std::move(job));
}

boost::asio::awaitable<std::expected<void, std::string>> controller_put(std::string secret, std::string path,
                                                                        json::Value body, ControllerTarget target) {
    // The body is turned into text inside the job, so a large one does not hold up the awaiting
    // task's thread.
    auto job = [secret = std::move(secret), path = std::move(path), body = std::move(body),
                target = std::move(target)] { return controller_put_blocking(secret, path, body, target); };
    co_return co_await rt::blocking(std::move(job));
}

boost::asio::awaitable<std::expected<void, std::string>> controller_delete(std::string secret, std::string path,
                                                                           ControllerTarget target) {
    auto job = [secret = std::move(secret), path = std::move(path), target = std::move(target)] {
        return controller_delete_blocking(secret, path, target);
    };
    co_return co_await rt::blocking(std::move(job));
}

boost::asio::awaitable<std::expected<void, std::string>> patch_core_mode(std::string secret, std::string mode,
                                                                         ControllerTarget target) {
    auto job = [secret = std::move(secret), mode = std::move(mode), target = std::move(target)] {
        return patch_core_mode_blocking(secret, mode, target);
    };
    co_return co_await rt::blocking(std::move(job));
}

boost::asio::awaitable<std::expected<void, std::string>> patch_configs(std::string secret, json::Value body,
                                                                       std::string failure_prefix,
                                                                       ControllerTarget target) {
    // The prefix is owned here although the blocking form takes a view, because it is needed again
    // when the request has ended and a failure is put into words.
    auto job = [secret = std::move(secret), body = std::move(body), prefix = std::move(failure_prefix),
                target = std::move(target)] { return patch_configs_blocking(secret, body, prefix, target); };
    co_return co_await rt::blocking(std::move(job));
}

}  // namespace velq::commands
