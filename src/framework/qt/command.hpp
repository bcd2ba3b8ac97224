#pragma once
// One command request from the page: a name, a JSON object of arguments and a responder that
// takes exactly one answer (a JSON value, or an error text that the page's promise rejects with).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace velq::shell {

// Receives the one answer: ok with the JSON text of the value, or not ok with the error text.
using AnswerSink = std::function<void(bool ok, std::string payload)>;

// Copyable; every copy answers the same request. The first answer wins, later ones are
// dropped. Safe from any thread; answering never waits for the main thread. When the last copy
// goes without an answer the request is rejected, so the page's promise always settles.
class Responder {
public:
    Responder(std::string command, AnswerSink sink);

    void resolve(const nlohmann::json& value) const;
    // `json_text` is finished JSON text, sent as it is (for answers whose key order is fixed).
    void resolve_text(std::string json_text) const;
    void resolve_null() const;
    void reject(std::string message) const;
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

class CommandRequest {
public:
    CommandRequest(std::string name, std::shared_ptr<const nlohmann::json> args, Responder responder);

    // `args_json` must be a JSON text; an unparsable text gives an error naming the command.
    static std::expected<CommandRequest, std::string> from_json_text(std::string name, std::string_view args_json,
                                                                     Responder responder);

    const std::string& name() const { return name_; }
    const nlohmann::json& args() const { return *args_; }
    const Responder& responder() const { return responder_; }

    // Argument conversion. Every error reads "invalid args `{key}` for command `{name}`: {reason}",
    // the reason being the JSON reader's message ("invalid value: integer `70000`, expected u16",
    // "invalid type: null, expected a boolean") or, for an absent key,
    // "command {name} missing required key {key}". A required key holding null is a type error;
    // optional ones take absent and null as not given.
    std::expected<std::string, std::string> string_arg(std::string_view key) const;
    std::expected<bool, std::string> bool_arg(std::string_view key) const;
    std::expected<std::uint16_t, std::string> u16_arg(std::string_view key) const;
    std::expected<std::uint32_t, std::string> u32_arg(std::string_view key) const;
    std::expected<std::int64_t, std::string> i64_arg(std::string_view key) const;
    std::expected<std::optional<bool>, std::string> optional_bool_arg(std::string_view key) const;
    std::expected<std::optional<std::string>, std::string> optional_string_arg(std::string_view key) const;
    // The raw value of a required key (null included), for kinds the program reads itself.
    std::expected<const nlohmann::json*, std::string> json_arg(std::string_view key) const;
    // The error text for a key whose value the program could not read; `reason` is the reader's.
    std::string arg_error(std::string_view key, std::string_view reason) const;

private:
    // The key's value; null when absent (and, for optional keys, when null).
    std::expected<const nlohmann::json*, std::string> lookup(std::string_view key, bool required) const;
    template <class T>
    std::expected<T, std::string> read_required(std::string_view key) const;
    template <class T>
    std::expected<std::optional<T>, std::string> read_optional(std::string_view key) const;

    std::string name_;
    std::shared_ptr<const nlohmann::json> args_;
    Responder responder_;
};

}  // namespace velq::shell
