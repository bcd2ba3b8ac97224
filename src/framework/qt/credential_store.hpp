#pragma once
// The operating system's credential store (the Secret Service on Linux, the Credential Manager
// on Windows) behind three asynchronous operations, through QtKeychain.
//
// Entries belong to one service, credential_service(identifier), and are found by an account
// name. The store's jobs need the Qt event loop: each operation hands its job to the
// application's main thread and resumes the calling runtime task when the job has ended,
// without blocking any thread while it waits. Jobs run one at a time (QtKeychain queues them).
//
// Nothing is ever kept anywhere but in the store: QtKeychain's fallback to a settings file in
// the clear stays off, so with no store an operation fails and nothing is written. Secrets
// appear in no log record and no error text.
//
// Error texts: "credential store: " followed by the store's own text (no session bus, locked
// collection, ...), "credential store: names and secrets cannot hold a NUL character",
// "credential store: the application has no identifier", "the event loop has ended".

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "framework/qt/app.hpp"

namespace velq::shell {

// The service under which the application's entries are kept: its identifier
// ("com.velquarrine.desktop"), which names its data folder and web storage too.
std::string credential_service(std::string_view identifier);

// The three operations of a store of secrets; the seam its users take (tests hand in fakes).
class SecretStore {
public:
    virtual ~SecretStore() = default;
    // Creates or replaces the entry of `account`.
    virtual boost::asio::awaitable<std::expected<void, std::string>> store(std::string account,
                                                                           std::string secret) const = 0;
    // The secret of `account`; nullopt when the store has no such entry.
    virtual boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> read(
        std::string account) const = 0;
    // Removes the entry of `account`; success as well when there was none.
    virtual boost::asio::awaitable<std::expected<void, std::string>> erase(std::string account) const = 0;
};

// Cheap to make; the awaitables it hands out do not refer to it.
class CredentialStore final : public SecretStore {
public:
    // Entries of credential_service(app.config().identifier); jobs on app's main thread.
    explicit CredentialStore(Application app);

    boost::asio::awaitable<std::expected<void, std::string>> store(std::string account,
                                                                   std::string secret) const override;
    boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> read(
        std::string account) const override;
    boost::asio::awaitable<std::expected<void, std::string>> erase(std::string account) const override;

private:
    Application app_;
    std::string service_;
};

}  // namespace velq::shell
