#include "commands/remembered_password.hpp"

#include <spdlog/spdlog.h>

#include "framework/logging.hpp"
#include "framework/qt/credential_store.hpp"

namespace velq::commands {

namespace asio = boost::asio;

namespace {

auto logger() { return velq::log::get("velquarrine_dero_lib::commands"); }

}  // namespace

asio::awaitable<std::expected<void, std::string>> save_remembered_password(shell::Application app, std::string email,
                                                                           std::string password) {
    if (email.empty()) co_return std::unexpected(std::string("password not remembered: no e-mail address"));
    const shell::CredentialStore store(app);
    auto storing = store.store(std::move(email), std::move(password));
    auto stored = co_await std::move(storing);
    if (!stored) {
        logger()->warn("remembering the password failed: {}", stored.error());
        co_return std::unexpected("password not remembered: " + stored.error());
    }
    co_return std::expected<void, std::string>();
}

asio::awaitable<std::optional<std::string>> read_remembered_password(shell::Application app, std::string email) {
    if (email.empty()) co_return std::nullopt;
    const shell::CredentialStore store(app);
    auto reading = store.read(std::move(email));
    auto read = co_await std::move(reading);
    if (!read) {
        logger()->warn("reading the remembered password failed: {}", read.error());
        co_return std::nullopt;
    }
    co_return std::move(*read);
}

asio::awaitable<std::expected<void, std::string>> forget_remembered_password(shell::Application app,
                                                                             std::string email) {
    if (email.empty()) co_return std::expected<void, std::string>();
    const shell::CredentialStore store(app);
    auto erasing = store.erase(email);
    auto erased = co_await std::move(erasing);
    if (erased) co_return std::expected<void, std::string>();
    logger()->warn("forgetting the remembered password failed: {}", erased.error());
    // A password that cannot be read back either is not kept where the page could get it.
    auto checking = store.read(std::move(email));
    auto still = co_await std::move(checking);
    if (still && still->has_value()) co_return std::unexpected("password not forgotten: " + erased.error());
    co_return std::expected<void, std::string>();
}

}  // namespace velq::commands
