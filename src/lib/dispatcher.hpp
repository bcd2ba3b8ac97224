#pragma once
// The command dispatcher: the page's named commands, their arguments and their bodies.
//
// Every command but get_update_platform runs as a task on the runtime, unless its entry has an
// `at_once` that answers from memory on the dispatching thread: its arguments are read
// by the command's table entry (an error names the command and the key, and the body does not
// run), then the body answers a JSON value, finished JSON text (RawJson) or an error text. A body plugs in by replacing the
// `body` of its entry in command_table() (dispatcher_table.cpp), one entry per command:
//
//   {"set_keep_alive", {{"enabled", ArgKind::Bool}},
//    [](shell::Application app, CommandArgs args) -> asio::awaitable<CommandResult> {
//        co_return co_await set_keep_alive(app, args.flag("enabled"));
//    }},

#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "framework/qt/app.hpp"
#include "records/proxy_mode.hpp"

namespace velq::lib {

// What get_update_platform answers: the installer the update card offers. Only the Windows
// build has one; the interface says that a Linux build updates through its package instead.
#ifdef _WIN32
inline constexpr std::string_view kUpdatePlatform = "windows-amd64";
#else
inline constexpr std::string_view kUpdatePlatform = "unsupported";
#endif

enum class ArgKind { Text, Bool, U16, U32, OptionalBool, OptionalText, Mode };

struct ArgSpec {
    std::string_view key;
    ArgKind kind;
};

// The converted arguments of one request. The accessors expect a key of the command's spec
// with its kind (anything else is a programming error and aborts).
class CommandArgs {
public:
    using Value = std::variant<std::string, bool, std::uint16_t, std::uint32_t, std::optional<bool>,
                               std::optional<std::string>, records::ProxyMode>;

    void set(std::string_view key, Value value);

    const std::string& text(std::string_view key) const;
    bool flag(std::string_view key) const;
    std::uint16_t u16(std::string_view key) const;
    std::uint32_t u32(std::string_view key) const;
    std::optional<bool> optional_flag(std::string_view key) const;
    const std::optional<std::string>& optional_text(std::string_view key) const;
    records::ProxyMode mode(std::string_view key) const;

    // Every argument as JSON (absent optionals as null, the mode by name); for tests and logs.
    nlohmann::json to_json() const;

private:
    const Value& at(std::string_view key) const;
    std::vector<std::pair<std::string, Value>> values_;
};

// Finished JSON text that reaches the page exactly as written: for answers whose record fixes
// its key order, which a JSON value (keys kept in byte order) would lose.
struct RawJson {
    std::string text;
};

// A body's answer: a JSON value (a body builds it as nlohmann::json and returns it) or RawJson.
class CommandAnswer {
public:
    CommandAnswer(nlohmann::json value = nullptr) : value_(std::move(value)) {}
    CommandAnswer(RawJson raw) : raw_(std::move(raw.text)) {}

    // The JSON text the page receives.
    std::string text() const;
    // The answer as a JSON value (raw text parsed; keys then in byte order).
    nlohmann::json value() const;

    // For checks and logs: compares the value, prints the text.
    friend bool operator==(const CommandAnswer& answer, const nlohmann::json& value) { return answer.value() == value; }
    friend std::ostream& operator<<(std::ostream& out, const CommandAnswer& answer);

private:
    nlohmann::json value_;
    std::optional<std::string> raw_;
};

using CommandResult = std::expected<CommandAnswer, std::string>;
using CommandBody = std::function<boost::asio::awaitable<CommandResult>(shell::Application, CommandArgs)>;

// Answers on the thread that dispatches (any thread), without waiting and without touching
// the disk beyond a stat, or declines with null and the body runs as a task. For the commands the
// page polls, so that an answer known in memory costs no thread hop.
using CommandAtOnce = std::function<std::optional<CommandResult>(const shell::Application&, const CommandArgs&)>;

struct CommandSpec {
    std::string_view name;
    std::vector<ArgSpec> args;
    CommandBody body;
    CommandAtOnce at_once = nullptr;
};

// Every command but get_update_platform (answered by the dispatcher itself), in the order of
// the command list, then the three commands of the remembered password.
const std::vector<CommandSpec>& command_table();

// The 53 names the dispatcher handles.
std::vector<std::string_view> command_names();

// Reads the request's arguments as the command's argument list declares them.
std::expected<CommandArgs, std::string> convert_args(const CommandSpec& spec, const shell::CommandRequest& request);

// The entry whose name equals `name` byte for byte, or null.
const CommandSpec* find_command(const std::vector<CommandSpec>& table, std::string_view name);

// Dispatches one request over `table`, running command tasks on `executor`. Answers whether the
// name was handled; never blocks; safe on any thread.
bool dispatch(const std::vector<CommandSpec>& table, const boost::asio::any_io_executor& executor,
              shell::Application app, const shell::CommandRequest& request);

// The program's command handler: command_table() on the program's runtime.
bool invoke_handler(shell::Application app, const shell::CommandRequest& request);

}  // namespace velq::lib
