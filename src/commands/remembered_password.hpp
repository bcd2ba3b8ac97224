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
// Runs inside runtime tasks; the store's jobs run on the main thread. Failures are logged at
// warn without the password.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "framework/qt/app.hpp"

namespace velq::commands {

boost::asio::awaitable<std::expected<void, std::string>> save_remembered_password(shell::Application app,
                                                                                  std::string email,
                                                                                  std::string password);

boost::asio::awaitable<std::optional<std::string>> read_remembered_password(shell::Application app, std::string email);

boost::asio::awaitable<std::expected<void, std::string>> forget_remembered_password(shell::Application app,
                                                                                    std::string email);

}  // namespace velq::commands
