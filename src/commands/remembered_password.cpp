#include "commands/remembered_password.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "framework/logging.hpp"
#include "framework/runtime/timeout.hpp"

namespace velq::commands {

namespace asio = boost::asio;

namespace {

auto logger() { return velq::log::get("velquarrine_dero_lib::commands"); }

template <class T>
using Answer = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

template <class T>
asio::awaitable<void> answer_into(asio::awaitable<T> job, std::shared_ptr<Answer<T>> answer) {
    T value = co_await std::move(job);
    answer->try_send(boost::system::error_code{}, std::move(value));
}

// The job's answer, or kStoreNoAnswer once `limit` has passed. The job runs as its own task,
// so one that never ends (nor heeds a cancellation) is simply left behind.
template <class T>
asio::awaitable<std::expected<T, std::string>> within(asio::awaitable<T> job, std::chrono::milliseconds limit) {
    auto executor = co_await asio::this_coro::executor;
    auto answer = std::make_shared<Answer<T>>(executor, 1);
    asio::co_spawn(executor, answer_into(std::move(job), answer), asio::detached);
    auto receiving = answer->async_receive(asio::use_awaitable);
    auto received = co_await rt::with_timeout(std::move(receiving), limit);
    if (!received) co_return std::unexpected(std::string(kStoreNoAnswer));
    co_return std::move(*received);
}

// A job's answer that is itself an expected, with the time-out as its error.
template <class T>
asio::awaitable<T> limited(asio::awaitable<T> job, std::chrono::milliseconds limit) {
    auto waiting = within(std::move(job), limit);
    auto answered = co_await std::move(waiting);
    if (!answered) co_return T(std::unexpect, std::move(answered.error()));
    co_return std::move(*answered);
}

// Erases what a write that ran out of time may still store. The store runs its jobs in order,
// so this runs after that write however late it ends, and before any later save's write.
asio::awaitable<void> take_back(Vault store, std::string email) {
    auto erasing = store->erase(std::move(email));
    auto erased = co_await std::move(erasing);
    if (!erased) logger()->warn("taking back a password not remembered failed: {}", erased.error());
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> save_remembered_password(Vault store, std::string email,
                                                                           std::string password,
                                                                           std::chrono::milliseconds limit) {
    if (email.empty()) co_return std::unexpected(std::string("password not remembered: no e-mail address"));
    auto storing = limited(store->store(email, std::move(password)), limit);
    auto stored = co_await std::move(storing);
    if (!stored) {
        logger()->warn("remembering the password failed: {}", stored.error());
        // The write left behind may still land (a keyring prompt answered later); the erase
        // queued behind it keeps the answer true.
        if (stored.error() == kStoreNoAnswer) {
            auto executor = co_await asio::this_coro::executor;
            asio::co_spawn(executor, take_back(std::move(store), std::move(email)), asio::detached);
        }
        co_return std::unexpected("password not remembered: " + stored.error());
    }
    co_return std::expected<void, std::string>();
}

asio::awaitable<std::optional<std::string>> read_remembered_password(Vault store, std::string email,
                                                                     std::chrono::milliseconds limit) {
    if (email.empty()) co_return std::nullopt;
    auto reading = limited(store->read(std::move(email)), limit);
    auto read = co_await std::move(reading);
    if (!read) {
        logger()->warn("reading the remembered password failed: {}", read.error());
        co_return std::nullopt;
    }
    co_return std::move(*read);
}

asio::awaitable<std::expected<void, std::string>> forget_remembered_password(Vault store, std::string email,
                                                                             std::chrono::milliseconds limit) {
    if (email.empty()) co_return std::expected<void, std::string>();
    auto erasing = limited(store->erase(email), limit);
    auto erased = co_await std::move(erasing);
    if (erased) co_return std::expected<void, std::string>();
    logger()->warn("forgetting the remembered password failed: {}", erased.error());
    // A store that does not answer cannot say whether the password is gone.
    if (erased.error() == kStoreNoAnswer) co_return std::unexpected("password not forgotten: " + erased.error());
    // A password that cannot be read back either is not kept where the page could get it.
    auto checking = limited(store->read(std::move(email)), limit);
    auto still = co_await std::move(checking);
    if (still && still->has_value()) co_return std::unexpected("password not forgotten: " + erased.error());
    co_return std::expected<void, std::string>();
}

}  // namespace velq::commands
