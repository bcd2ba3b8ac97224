#pragma once
// Minimal client of the standard DevTools protocol on 127.0.0.1: finds a page target and
// evaluates expressions in it (promises awaited).

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velq::e2e {

class DevTools {
public:
    // Waits until a page whose URL starts with `url_prefix` is listed, then opens its socket.
    static std::expected<std::unique_ptr<DevTools>, std::string> connect(int port, const std::string& url_prefix,
                                                                         std::chrono::milliseconds limit);
    ~DevTools();

    // The value of the expression (awaited when it is a promise), or the exception's text
    // prefixed by "exception: ".
    std::expected<nlohmann::json, std::string> eval(const std::string& expression);

    // Any other protocol method: its result object, or the protocol's error.
    std::expected<nlohmann::json, std::string> call(const std::string& method,
                                                    const nlohmann::json& params = nlohmann::json::object());

    // Repeats `expression` until it yields true.
    bool wait_true(const std::string& expression, std::chrono::milliseconds limit);

    struct Impl;

private:
    explicit DevTools(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Times `n` invokes of command `name` by the page one after the other; milliseconds each, empty
// when the page could not run them.
std::vector<double> round_trips(DevTools& page, const std::string& name, int n);

// The mean round trip of each of `batches` runs of `per_batch` invokes one after the other, in
// milliseconds: finer than one call's time, which the page's clock rounds to 0.1 ms.
std::vector<double> round_trip_means(DevTools& page, const std::string& name, int batches, int per_batch);

}  // namespace velq::e2e
