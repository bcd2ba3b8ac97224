#include "framework/http/async.hpp"

#include <utility>

#include "framework/runtime/runtime.hpp"

namespace velq::http {

boost::asio::awaitable<std::expected<Response, Error>> async_request(Client client, Request request) {
    // Named before the co_await (see the runtime's note on GCC 12 and lambda temporaries).
    auto job = [client = std::move(client), request = std::move(request)] { return client.request(request); };
    co_return co_await rt::blocking(std::move(job));
}

}  // namespace velq::http
