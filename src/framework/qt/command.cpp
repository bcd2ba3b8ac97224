#include "framework/qt/command.hpp"

#include <atomic>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

namespace velq::shell {

using nlohmann::json;

struct Responder::State {
    std::string command;
    AnswerSink sink;
    std::atomic<bool> answered{false};

    void answer(bool ok, std::string payload) {
        bool expected = false;
        if (!answered.compare_exchange_strong(expected, true)) return;
        if (sink) sink(ok, std::move(payload));
    }

    ~State() {
        if (!answered.load()) answer(false, "command " + command + " ended without an answer");
    }
};

Responder::Responder(std::string command, AnswerSink sink)
    : state_(std::make_shared<State>()) {
    state_->command = std::move(command);
    state_->sink = std::move(sink);
}

void Responder::resolve(const json& value) const {
    state_->answer(true, value.dump(-1, ' ', false, json::error_handler_t::replace));
}

void Responder::resolve_null() const { state_->answer(true, "null"); }

void Responder::reject(std::string message) const { state_->answer(false, std::move(message)); }

bool Responder::answered() const { return state_->answered.load(); }

CommandRequest::CommandRequest(std::string name, std::shared_ptr<const json> args, Responder responder)
    : name_(std::move(name)), args_(std::move(args)), responder_(std::move(responder)) {
    if (!args_) args_ = std::make_shared<const json>(json::object());
}

std::expected<CommandRequest, std::string> CommandRequest::from_json_text(std::string name,
                                                                          std::string_view args_json,
                                                                          Responder responder) {
    json parsed = json::parse(args_json, nullptr, false);
    if (parsed.is_discarded()) {
        return std::unexpected("command " + name + ": arguments are not valid JSON");
    }
    return CommandRequest(std::move(name), std::make_shared<const json>(std::move(parsed)),
                          std::move(responder));
}

std::string CommandRequest::arg_error(std::string_view key, std::string_view detail) const {
    return "command " + name_ + ": invalid key `" + std::string(key) + "`: " + std::string(detail);
}

namespace {

std::string describe(const json& value) {
    std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    if (text.size() > 64) text = text.substr(0, 61) + "...";
    return std::string(value.type_name()) + " " + text;
}

}  // namespace

std::expected<const json*, std::string> CommandRequest::lookup(std::string_view key, bool required) const {
    if (!args_->is_object()) {
        return std::unexpected("command " + name_ + ": expected a JSON object of arguments, got " +
                               std::string(args_->type_name()));
    }
    auto it = args_->find(key);
    if (it == args_->end() || it->is_null()) {
        if (required) {
            return std::unexpected("command " + name_ + ": missing required key `" + std::string(key) + "`");
        }
        return nullptr;
    }
    return &*it;
}

std::expected<const json*, std::string> CommandRequest::json_arg(std::string_view key) const {
    return lookup(key, true);
}

std::expected<std::string, std::string> CommandRequest::string_arg(std::string_view key) const {
    auto value = lookup(key, true);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string()) return std::unexpected(arg_error(key, "expected a string, got " + describe(**value)));
    return (*value)->get<std::string>();
}

std::expected<bool, std::string> CommandRequest::bool_arg(std::string_view key) const {
    auto value = lookup(key, true);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_boolean()) return std::unexpected(arg_error(key, "expected a boolean, got " + describe(**value)));
    return (*value)->get<bool>();
}

namespace {

// Integers only: 3.0 and "3" are refused like any other non-integer.
std::expected<std::uint64_t, std::string> unsigned_in_range(const json& value, std::uint64_t max) {
    std::string expectation = "expected an integer from 0 to " + std::to_string(max) + ", got ";
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v <= max) return v;
    } else if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (v >= 0 && static_cast<std::uint64_t>(v) <= max) return static_cast<std::uint64_t>(v);
    }
    return std::unexpected(expectation + describe(value));
}

}  // namespace

std::expected<std::uint16_t, std::string> CommandRequest::u16_arg(std::string_view key) const {
    auto value = lookup(key, true);
    if (!value) return std::unexpected(value.error());
    auto v = unsigned_in_range(**value, std::numeric_limits<std::uint16_t>::max());
    if (!v) return std::unexpected(arg_error(key, v.error()));
    return static_cast<std::uint16_t>(*v);
}

std::expected<std::uint32_t, std::string> CommandRequest::u32_arg(std::string_view key) const {
    auto value = lookup(key, true);
    if (!value) return std::unexpected(value.error());
    auto v = unsigned_in_range(**value, std::numeric_limits<std::uint32_t>::max());
    if (!v) return std::unexpected(arg_error(key, v.error()));
    return static_cast<std::uint32_t>(*v);
}

std::expected<std::optional<bool>, std::string> CommandRequest::optional_bool_arg(std::string_view key) const {
    auto value = lookup(key, false);
    if (!value) return std::unexpected(value.error());
    if (*value == nullptr) return std::optional<bool>();
    if (!(*value)->is_boolean()) return std::unexpected(arg_error(key, "expected a boolean, got " + describe(**value)));
    return std::optional<bool>((*value)->get<bool>());
}

std::expected<std::optional<std::string>, std::string> CommandRequest::optional_string_arg(
    std::string_view key) const {
    auto value = lookup(key, false);
    if (!value) return std::unexpected(value.error());
    if (*value == nullptr) return std::optional<std::string>();
    if (!(*value)->is_string()) return std::unexpected(arg_error(key, "expected a string, got " + describe(**value)));
    return std::optional<std::string>((*value)->get<std::string>());
}

}  // namespace velq::shell
