/*
 * Carries one command from the page to its answer: arguments arrive as JSON, are read key by key
 * into C++ types, and the answer leaves through a sink. The typed readers share one lookup, which
 * settles the absent, null and non-object cases before the JSON reader converts the value. Failed
 * reads come back as error texts for the caller to pass on. A request dropped unanswered is
 * rejected when its shared state is destroyed.
 */
#include "framework/qt/command.hpp"

#include <atomic>
#include <utility>

#include <nlohmann/json.hpp>

#include "framework/json/codec.hpp"

namespace velq::shell {

using nlohmann::json;

// Shared by the copies of a Responder, so the flag and the sink exist once per request and the
// destructor runs when the last copy goes.
struct Responder::State {
    std::string command;
    AnswerSink sink;
    std::atomic<bool> answered{false};

    void answer(bool ok, std::string payload) {
        bool expected = false;
        // The exchange succeeds for one caller only: of two threads answering at once, one reaches
        // the sink and the other returns. A separate load and store could let both through.
        if (!answered.compare_exchange_strong(expected, true)) return;
        if (sink) sink(ok, std::move(payload));
    }

    ~State() {
        if (!answered.load()) answer(false, "command " + command + " ended without an answer");
    }
};

Responder::Responder(std::string command, AnswerSink sink) : state_(std::make_shared<State>()) {
    state_->command = std::move(command);
    state_->sink = std::move(sink);
}

void Responder::resolve(const json& value) const {
    // Invalid UTF-8 inside strings is replaced with U+FFFD; the default handler would throw
    // instead of producing an answer.
    state_->answer(true, value.dump(-1, ' ', false, json::error_handler_t::replace));
}

void Responder::resolve_text(std::string json_text) const { state_->answer(true, std::move(json_text)); }

void Responder::resolve_null() const { state_->answer(true, "null"); }

void Responder::reject(std::string message) const { state_->answer(false, std::move(message)); }

bool Responder::answered() const { return state_->answered.load(); }

CommandRequest::CommandRequest(std::string name, std::shared_ptr<const json> args, Responder responder)
    : name_(std::move(name)), args_(std::move(args)), responder_(std::move(responder)) {
    // A null pointer becomes an empty object, so args() and lookup can dereference without a check
    // and required keys are reported as missing.
    if (!args_) args_ = std::make_shared<const json>(json::object());
}

std::expected<CommandRequest, std::string> CommandRequest::from_json_text(std::string name, std::string_view args_json,
                                                                          Responder responder) {
    json parsed = json::parse(args_json, nullptr, false);
    if (parsed.is_discarded()) {
        return std::unexpected("command " + name + ": arguments are not valid JSON");
    }
    return CommandRequest(std::move(name), std::make_shared<const json>(std::move(parsed)), std::move(responder));
}

std::string CommandRequest::arg_error(std::string_view key, std::string_view reason) const {
    return "invalid args `" + std::string(key) + "` for command `" + name_ + "`: " + std::string(reason);
}

std::expected<const json*, std::string> CommandRequest::lookup(std::string_view key, bool required) const {
    // Tested before find, which on an array would find nothing and so report the key as missing
    // instead of naming the wrong type.
    if (!args_->is_object()) {
        return std::unexpected(
            arg_error(key, "invalid type: " + velq::json::describe(velq::json::to_node(*args_)) + ", expected a map"));
    }
    auto it = args_->find(key);
    if (it == args_->end()) {
        if (required)
            return std::unexpected(arg_error(key, "command " + name_ + " missing required key " + std::string(key)));
        return nullptr;
    }
    // A required null is passed on, so json_arg can hand it out and the typed readers can refuse
    // it as a wrong type.
    if (it->is_null() && !required) return nullptr;
    // Points into args_, so it is valid only while something, such as a copy of the request, keeps
    // that JSON alive.
    return &*it;
}

std::expected<const json*, std::string> CommandRequest::json_arg(std::string_view key) const {
    return lookup(key, true);
}

template <class T>
std::expected<T, std::string> CommandRequest::read_required(std::string_view key) const {
    auto value = lookup(key, true);
    if (!value) return std::unexpected(std::move(value.error()));
    auto read = velq::json::read_value<T>(**value);
    if (!read) return std::unexpected(arg_error(key, read.error()));
    return std::move(*read);
}

template <class T>
std::expected<std::optional<T>, std::string> CommandRequest::read_optional(std::string_view key) const {
    auto value = lookup(key, false);
    if (!value) return std::unexpected(std::move(value.error()));
    // Absent or null is a success holding an empty optional, distinct from the error for an
    // unreadable value.
    if (*value == nullptr) return std::optional<T>();
    auto read = velq::json::read_value<T>(**value);
    if (!read) return std::unexpected(arg_error(key, read.error()));
    return std::optional<T>(std::move(*read));
}

std::expected<std::string, std::string> CommandRequest::string_arg(std::string_view key) const {
    return read_required<std::string>(key);
}

std::expected<bool, std::string> CommandRequest::bool_arg(std::string_view key) const {
    return read_required<bool>(key);
}

std::expected<std::uint16_t, std::string> CommandRequest::u16_arg(std::string_view key) const {
    return read_required<std::uint16_t>(key);
}

std::expected<std::uint32_t, std::string> CommandRequest::u32_arg(std::string_view key) const {
    return read_required<std::uint32_t>(key);
}

std::expected<std::int64_t, std::string> CommandRequest::i64_arg(std::string_view key) const {
    return read_required<std::int64_t>(key);
}

std::expected<std::optional<bool>, std::string> CommandRequest::optional_bool_arg(std::string_view key) const {
    return read_optional<bool>(key);
}

std::expected<std::optional<std::string>, std::string> CommandRequest::optional_string_arg(std::string_view key) const {
    return read_optional<std::string>(key);
}

}  // namespace velq::shell
