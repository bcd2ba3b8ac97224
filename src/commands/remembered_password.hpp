#pragma once
// The remembered password of the sign-in page, kept in the operating system's credential
// store (framework/qt/credential_store.hpp) under the account's e-mail address, never in the
// web view's storage nor in any file of the program.
//
//   save_remembered_password {"email", "password"}: null, or
//       "password not remembered: " followed by the store's error (no store answers, ...) or
//       "no e-mail address"; nothing is kept then.
//   read_remembered_password {"email"}: the password, or null when none is kept for that
//       address, when the address is empty, or when no store answers.
//   forget_remembered_password {"email"}: null once no password is found for that address,
//       also when none was kept or no store answers; "password not forgotten: " and the
//       store's error when the removal failed and the password can still be read back.
//
// Each job of the store has kStoreJobLimit: a store that does not answer by then (a Secret
// Service read seen to hang, and the jobs queued behind it) is left to finish on its own, and
// the command answers at once: "password not remembered: " / "password not forgotten: "
// followed by kStoreNoAnswer, or null for the read. The page signs in after the save has
// answered, so sign-in goes on without the remembered password. A save that ran out of time
// queues an erase of the same account behind its write (the store runs its jobs in order), so
// a write that still lands later keeps nothing.
//
// Runs inside runtime tasks; the store's jobs run on the main thread. Failures are logged at
// warn without the password.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "framework/qt/credential_store.hpp"

namespace velq::commands {

inline constexpr std::chrono::milliseconds kStoreJobLimit{5000};
inline constexpr std::string_view kStoreNoAnswer = "credential store: no answer within 5 seconds";

using Vault = std::shared_ptr<const shell::SecretStore>;

boost::asio::awaitable<std::expected<void, std::string>> save_remembered_password(
    Vault store, std::string email, std::string password, std::chrono::milliseconds limit = kStoreJobLimit);

boost::asio::awaitable<std::optional<std::string>> read_remembered_password(
    Vault store, std::string email, std::chrono::milliseconds limit = kStoreJobLimit);

boost::asio::awaitable<std::expected<void, std::string>> forget_remembered_password(
    Vault store, std::string email, std::chrono::milliseconds limit = kStoreJobLimit);

}  // namespace velq::commands
