/*
 * Routes a page request by its name to one of three endings: a fixed answer given inline, an
 * immediate answer from the entry's at_once, or a coroutine spawned to run the entry's body. The
 * last two convert the arguments first and then settle the request through its responder, by an
 * answer or a rejection. The immediate path may decline, and only then does the same request go on
 * to the spawned path, so one request is settled by one of them. Exceptions derived from
 * std::exception become rejections naming the command.
 */
#include "lib/dispatcher.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <ostream>

#include "framework/runtime/task.hpp"
#include "lib/program_calls.hpp"

namespace velq::lib {

namespace asio = boost::asio;

namespace {

// Aborts rather than throws, because run_command would turn an exception into an ordinary
// rejection and hide the programming error. Bad input from the page does not get here:
// convert_args has already refused it.
[[noreturn]] void misuse(std::string_view key) {
    // The key is a string_view and need not end in a null byte, so its length is passed as the
    // precision.
    std::fprintf(stderr, "fatal: command argument `%.*s` read with the wrong kind or not declared\n",
                 static_cast<int>(key.size()), key.data());
    std::abort();
}

// The stored alternative must match exactly, without widening: a U16 argument read through u32, or
// an OptionalBool read through flag, ends in misuse.
template <class T>
const T& get_as(const CommandArgs::Value& value, std::string_view key) {
    if (const T* v = std::get_if<T>(&value)) return *v;
    misuse(key);
}

void answer(const shell::Responder& responder, CommandResult result) {
    if (result) {
        responder.resolve_text(result->text());
    } else {
        responder.reject(std::move(result.error()));
    }
}

// The spec is a bare pointer, so the table passed to dispatch must outlive the task. The
// application and the request are held by value in the frame.
asio::awaitable<void> run_command(const CommandSpec* spec, shell::Application app, shell::CommandRequest request) {
    // Taken outside the try block so that the handler below can still reject the request.
    const auto responder = request.responder();
    try {
        auto args = convert_args(*spec, request);
        if (!args) {
            responder.reject(args.error());
            co_return;
        }
        // Both the call that creates the body's task and the wait for it are inside the try, so a
        // throw from either is answered.
        auto pending = spec->body(app, std::move(*args));
        answer(responder, co_await std::move(pending));
    } catch (const std::exception& e) {
        responder.reject("command " + request.name() + " failed: " + e.what());
    }
}

// The answer of `spec->at_once`, given to the page; false when it declined.
bool answered_at_once(const CommandSpec* spec, const shell::Application& app, const shell::CommandRequest& request) {
    const auto& responder = request.responder();
    try {
        auto args = convert_args(*spec, request);
        if (!args) {
            responder.reject(args.error());
            // The rejection has settled the request; false here would run the body as well and
            // answer twice.
            return true;
        }
        auto result = spec->at_once(app, *args);
        // An empty optional means declined. A CommandResult holding an error text is an answer and
        // goes to the page.
        if (!result) return false;
        answer(responder, std::move(*result));
    } catch (const std::exception& e) {
        responder.reject("command " + request.name() + " failed: " + e.what());
    }
    // Also reached after the catch, since a rejected request must not be passed on to the body.
    return true;
}

}  // namespace

std::string CommandAnswer::text() const {
    if (raw_) return *raw_;
    // Compact output on one line. Bytes that are not valid UTF-8 are replaced, where the default
    // handler would throw.
    return value_.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json CommandAnswer::value() const {
    // With exceptions turned off, malformed raw text gives a discarded JSON value instead of a
    // throw.
    if (raw_) return nlohmann::json::parse(*raw_, nullptr, false);
    return value_;
}

std::ostream& operator<<(std::ostream& out, const CommandAnswer& answer) { return out << answer.text(); }

void CommandArgs::set(std::string_view key, Value value) { values_.emplace_back(std::string(key), std::move(value)); }

// The reference points into the stored list, so it holds only while this object lives and no
// further set call is made.
const CommandArgs::Value& CommandArgs::at(std::string_view key) const {
    for (const auto& [k, v] : values_) {
        if (k == key) return v;
    }
    misuse(key);
}

const std::string& CommandArgs::text(std::string_view key) const { return get_as<std::string>(at(key), key); }
bool CommandArgs::flag(std::string_view key) const { return get_as<bool>(at(key), key); }
std::uint16_t CommandArgs::u16(std::string_view key) const { return get_as<std::uint16_t>(at(key), key); }
std::uint32_t CommandArgs::u32(std::string_view key) const { return get_as<std::uint32_t>(at(key), key); }
std::optional<bool> CommandArgs::optional_flag(std::string_view key) const {
    return get_as<std::optional<bool>>(at(key), key);
}
const std::optional<std::string>& CommandArgs::optional_text(std::string_view key) const {
    return get_as<std::optional<std::string>>(at(key), key);
}
records::ProxyMode CommandArgs::mode(std::string_view key) const { return get_as<records::ProxyMode>(at(key), key); }

nlohmann::json CommandArgs::to_json() const {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, value] : values_) {
        out[key] = std::visit(
            [](const auto& v) -> nlohmann::json {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, records::ProxyMode>) {
                    return std::string(records::proxy_mode_name(v));
                } else if constexpr (std::is_same_v<T, std::optional<bool>> ||
                                     std::is_same_v<T, std::optional<std::string>>) {
                    return v ? nlohmann::json(*v) : nlohmann::json();
                } else {
                    return v;
                }
            },
            value);
    }
    return out;
}

// Arguments are read in declared order and the first failure ends the reading, so the page hears
// of one bad argument at a time.
std::expected<CommandArgs, std::string> convert_args(const CommandSpec& spec, const shell::CommandRequest& request) {
    CommandArgs args;
    for (const auto& [key, kind] : spec.args) {
        // Starts as an error, so a kind that no case handles would fail the conversion instead of
        // storing a default value.
        std::expected<CommandArgs::Value, std::string> value = std::unexpected(std::string());
        switch (kind) {
            case ArgKind::Text: value = request.string_arg(key); break;
            case ArgKind::Bool: value = request.bool_arg(key); break;
            case ArgKind::U16: value = request.u16_arg(key); break;
            case ArgKind::U32: value = request.u32_arg(key); break;
            case ArgKind::OptionalBool: value = request.optional_bool_arg(key); break;
            case ArgKind::OptionalText: value = request.optional_string_arg(key); break;
            case ArgKind::Mode: {
                auto raw = request.json_arg(key);
                if (!raw) {
                    value = std::unexpected(raw.error());
                    // Leaves the switch, not just the if; the check after the switch then returns
                    // the error.
                    break;
                }
                auto mode = records::read_proxy_mode(**raw);
                if (!mode) {
                    value = std::unexpected(request.arg_error(key, mode.error()));
                } else {
                    value = *mode;
                }
                break;
            }
        }
        if (!value) return std::unexpected(std::move(value.error()));
        args.set(key, std::move(*value));
    }
    return args;
}

const CommandSpec* find_command(const std::vector<CommandSpec>& table, std::string_view name) {
    // The names are 2 to 26 bytes long; compare the length first, then the bytes.
    if (name.size() < 2 || name.size() > 26) return nullptr;
    for (const auto& spec : table) {
        if (spec.name.size() == name.size() && spec.name == name) return &spec;
    }
    return nullptr;
}

std::vector<std::string_view> command_names() {
    std::vector<std::string_view> names;
    for (const auto& spec : command_table()) names.push_back(spec.name);
    names.push_back("get_update_platform");
    return names;
}

bool dispatch(const std::vector<CommandSpec>& table, const asio::any_io_executor& executor, shell::Application app,
              const shell::CommandRequest& request) {
    if (request.name() == "get_update_platform") {
        request.responder().resolve(std::string(kUpdatePlatform));
        return true;
    }
    const CommandSpec* spec = find_command(table, request.name());
    // The responder is left untouched here, so the caller can still settle an unknown name.
    if (spec == nullptr) return false;
    if (spec->at_once && answered_at_once(spec, app, request)) return true;
    // The handle is dropped: the task runs to its end even when the page has gone.
    rt::spawn(executor, run_command(spec, std::move(app), request));
    return true;
}

bool invoke_handler(shell::Application app, const shell::CommandRequest& request) {
    // Fetched in its own statement: inside the call below, the application could be moved from
    // before the runtime is read.
    auto executor = config::app_runtime(app).executor();
    return dispatch(command_table(), executor, std::move(app), request);
}

}  // namespace velq::lib
