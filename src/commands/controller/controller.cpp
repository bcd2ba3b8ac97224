#include "commands/controller/controller.hpp"

#include <atomic>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "framework/http/status.hpp"
#include "framework/json/value.hpp"
#include "framework/runtime/runtime.hpp"

namespace velq::commands {
namespace {

std::atomic<std::uint64_t> changes{0};

void set_json_body(http::Request& request, const json::Value& body) {
    request.body = json::dump(body);
    request.headers.push_back({"Content-Type", "application/json"});
}

// Shared by PUT, DELETE and PATCH: success on 2xx without reading the body; otherwise the
// status text and the body text (empty when the body cannot be read).
std::expected<void, std::string> send_without_result(const ControllerTarget& target, http::Request request,
                                                     std::string_view failure_prefix) {
    auto client = build_http_client(target.timeout);
    if (!client) return std::unexpected(client.error());
    request.skip_success_body = true;
    changes.fetch_add(1);
    auto response = client->request(request);
    changes.fetch_add(1);
    if (!response) {
        return std::unexpected(fmt::format("{}: {}", failure_prefix, response.error().text()));
    }
    if (response->is_success()) return {};
    const std::string body = response->body_error ? std::string() : response->text();
    return std::unexpected(fmt::format("{}: {} {}", failure_prefix, http::status_text(response->status), body));
}

}  // namespace

std::uint64_t controller_changes() { return changes.load(); }

std::expected<http::Client, std::string> build_http_client(std::chrono::milliseconds timeout) {
    http::ClientSettings settings;
    settings.timeout = timeout;
    auto client = http::Client::build(std::move(settings));
    if (!client) return std::unexpected(fmt::format("http client: {}", client.error()));
    return std::move(*client);
}

std::string bearer_value(std::string_view secret) { return fmt::format("Bearer {}", secret); }

std::string controller_url(const ControllerTarget& target, std::string_view path) {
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

std::expected<http::Response, http::Error> controller_get_blocking(const http::Client& client, std::string_view secret,
                                                                   std::string_view path,
                                                                   const ControllerTarget& target) {
    return client.request(controller_request(http::Method::Get, secret, path, target));
}

std::expected<json::Value, std::string> controller_get_json_blocking(std::string_view secret, std::string_view path,
                                                                     const ControllerTarget& target) {
    auto client = build_http_client(target.timeout);
    if (!client) return std::unexpected(client.error());
    auto response = controller_get_blocking(*client, secret, path, target);
    if (!response) {
        return std::unexpected(fmt::format("GET {}: {}", path, response.error().text()));
    }
    // The body is read before the status is looked at.
    if (response->body_error) {
        return std::unexpected(fmt::format("read body: {}", response->body_error->text()));
    }
    const std::string text = response->text();
    if (!response->is_success()) {
        return std::unexpected(fmt::format("GET {}: {} {}", path, http::status_text(response->status), text));
    }
    if (text.empty()) return json::Value(nullptr);
    auto value = json::parse_value(text);
    if (!value) return std::unexpected(fmt::format("GET {} parse: {}", path, value.error()));
    return std::move(*value);
}

std::expected<void, std::string> controller_put_blocking(std::string_view secret, std::string_view path,
                                                         const json::Value& body, const ControllerTarget& target) {
    auto request = controller_request(http::Method::Put, secret, path, target);
    set_json_body(request, body);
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
    set_json_body(request, json::Value{{"mode", std::string(mode)}});
    return send_without_result(target, std::move(request), "PATCH /configs mode");
}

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

boost::asio::awaitable<std::expected<void, std::string>> controller_put(std::string secret, std::string path,
                                                                        json::Value body, ControllerTarget target) {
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
    auto job = [secret = std::move(secret), body = std::move(body), prefix = std::move(failure_prefix),
                target = std::move(target)] { return patch_configs_blocking(secret, body, prefix, target); };
    co_return co_await rt::blocking(std::move(job));
}

}  // namespace velq::commands
