/*
 * Turns the messages of the view channel into JSON text and back. Encoding visits the variant,
 * puts out the alternative's "type" text and then the fields it carries. Decoding parses the text,
 * picks a branch by "type" and reads its fields through a Reader, which records what is wrong
 * while the branch reads on; result() then gives either the message or the error. The two
 * directions are written by hand, so a type text or key changed on one side must change on the
 * other. Nothing is kept between calls.
 */
#include "framework/view_host/message.hpp"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "framework/codec/base64_rc4.hpp"

namespace velq::view_host {

using nlohmann::json;

namespace {

// A false that depends on the template argument, so the static_assert using it is judged only when
// its branch is instantiated for some T.
template <class>
inline constexpr bool kAlways = false;

// A new alternative of Message without a branch here does not compile. The views returned point at
// string literals, so they outlive the message.
std::string_view type_of(const Message& message) {
    return std::visit(
        [](const auto& m) -> std::string_view {
            using T = std::decay_t<decltype(m)>;
            // decode_message compares against these same texts. They are not always the type's
            // name: WindowShow is "show", GeometryChanged is "geometry".
            if constexpr (std::is_same_v<T, Start>) return "start";
            else if constexpr (std::is_same_v<T, WindowShow>) return "show";
            else if constexpr (std::is_same_v<T, WindowHide>) return "hide";
            else if constexpr (std::is_same_v<T, Quit>) return "quit";
            else if constexpr (std::is_same_v<T, Answer>) return "answer";
            else if constexpr (std::is_same_v<T, Event>) return "event";
            else if constexpr (std::is_same_v<T, Ready>) return "ready";
            else if constexpr (std::is_same_v<T, Invoke>) return "invoke";
            else if constexpr (std::is_same_v<T, Shown>) return "shown";
            else if constexpr (std::is_same_v<T, Hidden>) return "hidden";
            else if constexpr (std::is_same_v<T, Closed>) return "closed";
            else if constexpr (std::is_same_v<T, GeometryChanged>) return "geometry";
            else if constexpr (std::is_same_v<T, LastViewChanged>) return "last-view";
            else if constexpr (std::is_same_v<T, RendererGone>) return "renderer-gone";
            else if constexpr (std::is_same_v<T, WindowState>) return "window-state";
            else if constexpr (std::is_same_v<T, WindowIcon>) return "window-icon";
            else if constexpr (std::is_same_v<T, WindowMinimize>) return "minimize";
            else if constexpr (std::is_same_v<T, WebWindowOpen>) return "web-window-open";
            else if constexpr (std::is_same_v<T, WebCookie>) return "web-cookie";
            else if constexpr (std::is_same_v<T, WebLoad>) return "web-load";
            else if constexpr (std::is_same_v<T, WebWindowRaise>) return "web-window-raise";
            else if constexpr (std::is_same_v<T, WebWindowClosed>) return "web-window-closed";
            else static_assert(kAlways<T>, "every message has a type");
        },
        message);
}

// All five keys are written, because Reader::geometry refuses an object that lacks one.
json geometry_json(const Geometry& g) {
    return {{"x", g.x}, {"y", g.y}, {"width", g.width}, {"height", g.height}, {"maximized", g.maximized}};
}

// Reads the fields of one object, remembering the first that is missing or of the wrong kind.
class Reader {
public:
    Reader(const json& object, std::string_view type) : object_(object), type_(type) {}

    // A failed read gives an empty text and records the error, so the caller can read on; only
    // result() tells that apart from a text that really was empty.
    std::string text(const char* key) { return take<std::string>(key, "a string"); }
    bool flag(const char* key) { return take<bool>(key, "a boolean"); }
    // Reads 64 bits first and checks the range after, so 2147483648 is refused instead of wrapping
    // to a negative int. A number written as 3.0 is refused as well, since the parser holds it as
    // floating point.
    int number(const char* key) {
        const json* v = find(key);
        if (v && v->is_number_integer()) {
            const auto n = v->get<std::int64_t>();
            if (n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max())
                return static_cast<int>(n);
        }
        fail(key, "a 32-bit integer");
        return 0;
    }
    // Takes integers and fractions alike: 1 and 1.25 pass, 0 and -1 are refused.
    double positive(const char* key) {
        const json* v = find(key);
        if (v && v->is_number() && v->get<double>() > 0) return v->get<double>();
        fail(key, "a number above 0");
        return 0;
    }
    // The inner reader carries the outer type, so a "start" whose geometry lacks x reports
    // "`start` needs `x` as a 32-bit integer": the inner key is named, not `geometry`.
    Geometry geometry(const char* key) {
        const json* v = find(key);
        if (!v || !v->is_object()) {
            fail(key, "an object");
            return {};
        }
        Reader inner(*v, type_);
        // Braces evaluate their elements from left to right, so of several bad fields the leftmost
        // is the one reported.
        Geometry g{inner.number("x"), inner.number("y"), inner.number("width"), inner.number("height"),
                   inner.flag("maximized")};
        // Without this hand-over the outer result() would return a message with zeros where the
        // nested fields failed.
        if (inner.error_) error_ = std::move(inner.error_);
        return g;
    }
    // A null counts as absent, so "geometry": null leaves an optional field at its default. A
    // value of the wrong kind counts as present and fails when it is read.
    bool has(const char* key) const { return object_.contains(key) && !object_.at(key).is_null(); }
    bool ok() const { return !error_; }

    // Moves the error out, so it is called once, after the last field has been read.
    std::expected<Message, std::string> result(Message message) {
        if (error_) return std::unexpected(std::move(*error_));
        return message;
    }

private:
    // The pointer leads into the parsed object and holds only as long as that object does.
    const json* find(const char* key) const {
        auto it = object_.find(key);
        return it == object_.end() ? nullptr : &*it;
    }
    // Later failures are ignored, so the text names the field that failed first in this reader.
    void fail(const char* key, std::string_view kind) {
        if (!error_) error_ = "`" + std::string(type_) + "` needs `" + key + "` as " + std::string(kind);
    }
    // Every T but std::string is read as a boolean here; another kind of value needs its own
    // branch.
    template <class T>
    T take(const char* key, std::string_view kind) {
        const json* v = find(key);
        if constexpr (std::is_same_v<T, std::string>) {
            if (v && v->is_string()) return v->get<std::string>();
        } else {
            if (v && v->is_boolean()) return v->get<bool>();
        }
        fail(key, kind);
        return T{};
    }

    const json& object_;
    std::string_view type_;
    std::optional<std::string> error_;
};

}  // namespace

std::string_view message_type(const Message& message) { return type_of(message); }

// The pointer leads into the message and is void once the message is moved or destroyed, so
// callers use the label before they pass the message on.
const std::string* web_window_label(const Message& message) {
    return std::visit(
        [](const auto& m) -> const std::string* {
            using T = std::decay_t<decltype(m)>;
            // This list is kept by hand, and a web window message left out of it still compiles.
            // It would come back as null, and the supervisor would then drop it instead of holding
            // it while the view is not yet there.
            if constexpr (std::is_same_v<T, WebWindowOpen> || std::is_same_v<T, WebCookie> ||
                          std::is_same_v<T, WebLoad> || std::is_same_v<T, WebWindowRaise> ||
                          std::is_same_v<T, WebWindowClosed>) {
                return &m.label;
            } else {
                return nullptr;
            }
        },
        message);
}

// Messages without fields match no branch below and cross as their type alone, such as
// {"type":"hide"}. Unlike in type_of, an alternative with fields but no branch here compiles and
// crosses without them.
std::string encode_message(const Message& message) {
    json out = json::object();
    out["type"] = std::string(type_of(message));
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, Start>) {
                out["shown"] = m.shown;
                // The key is left out when there is no geometry; the decoder asks has() before it
                // reads it.
                if (m.geometry) out["geometry"] = geometry_json(*m.geometry);
                out["last_view"] = m.last_view;
            } else if constexpr (std::is_same_v<T, WindowShow>) {
                out["activation_token"] = m.activation_token;
            } else if constexpr (std::is_same_v<T, Answer>) {
                out["load"] = m.load;
                out["id"] = m.id;
                out["ok"] = m.ok;
                // The payload is JSON text put in as a JSON string, not as a nested value. {"a":1}
                // is escaped on the way and comes out of the decoder as the same text, with its
                // spacing and key order untouched.
                out["payload"] = m.payload;
            } else if constexpr (std::is_same_v<T, Event>) {
                out["name"] = m.name;
                out["payload"] = m.payload;
                // Written only when true; the decoder takes a missing key as false.
                if (m.kept) out["kept"] = true;
            } else if constexpr (std::is_same_v<T, Invoke>) {
                out["load"] = m.load;
                out["id"] = m.id;
                out["window"] = m.window;
                out["webview"] = m.webview;
                out["local"] = m.local;
                out["command"] = m.command;
                // The key is "args" though the field is args_json. Like a payload, it crosses as a
                // string and is not parsed here.
                out["args"] = m.args_json;
            } else if constexpr (std::is_same_v<T, GeometryChanged>) {
                out["geometry"] = geometry_json(m.geometry);
            } else if constexpr (std::is_same_v<T, LastViewChanged>) {
                out["view"] = m.view;
            } else if constexpr (std::is_same_v<T, RendererGone>) {
                out["reason"] = m.reason;
            } else if constexpr (std::is_same_v<T, WindowState>) {
                out["minimized"] = m.minimized;
                out["active"] = m.active;
                out["pixel_ratio"] = m.pixel_ratio;
            } else if constexpr (std::is_same_v<T, WindowIcon>) {
                out["width"] = m.width;
                out["height"] = m.height;
                // Pixel bytes are seldom valid UTF-8 and dump() would replace the invalid ones, so
                // they cross as base64.
                out["rgba"] = codec::base64_encode(
                    std::string_view(reinterpret_cast<const char*>(m.rgba.data()), m.rgba.size()));
            } else if constexpr (std::is_same_v<T, WindowMinimize>) {
                out["minimized"] = m.minimized;
            } else if constexpr (std::is_same_v<T, WebWindowOpen>) {
                out["label"] = m.label;
                out["title"] = m.title;
                out["url"] = m.url;
                out["width"] = m.width;
                out["height"] = m.height;
                out["min_width"] = m.min_width;
                out["min_height"] = m.min_height;
            } else if constexpr (std::is_same_v<T, WebCookie>) {
                out["label"] = m.label;
                out["name"] = m.name;
                out["value"] = m.value;
                out["domain"] = m.domain;
                out["path"] = m.path;
                out["origin"] = m.origin;
                out["secure"] = m.secure;
                out["http_only"] = m.http_only;
            } else if constexpr (std::is_same_v<T, WebLoad>) {
                out["label"] = m.label;
                out["url"] = m.url;
            } else if constexpr (std::is_same_v<T, WebWindowRaise> || std::is_same_v<T, WebWindowClosed>) {
                out["label"] = m.label;
            }
        },
        message);
    // Texts from the page may hold invalid UTF-8; they cross replaced, never refused.
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::expected<Message, std::string> decode_message(std::string_view text) {
    // With exceptions turned off, broken text gives a discarded value, which the next line turns
    // into an error. Keys that no branch asks for are ignored.
    const json in = json::parse(text, nullptr, false);
    if (in.is_discarded() || !in.is_object()) return std::unexpected(std::string("not a JSON object"));
    auto type_it = in.find("type");
    if (type_it == in.end() || !type_it->is_string()) return std::unexpected(std::string("no `type`"));
    const std::string type = type_it->get<std::string>();
    // The reader keeps a reference to `in` and a view of `type`, so both have to stay alive and
    // unchanged until the last result().
    Reader r(in, type);
    if (type == "start") {
        Start m;
        m.shown = r.flag("shown");
        if (r.has("geometry")) m.geometry = r.geometry("geometry");
        m.last_view = r.text("last_view");
        return r.result(std::move(m));
    }
    // The argument is built before the body of result() runs, so a failure in text() is already
    // recorded when result() looks for it. The other one-line branches rely on this too.
    if (type == "show") return r.result(WindowShow{r.text("activation_token")});
    // A type without fields has nothing to check and skips the reader.
    if (type == "hide") return WindowHide{};
    if (type == "quit") return Quit{};
    if (type == "answer") {
        Answer m;
        m.load = r.number("load");
        m.id = r.number("id");
        m.ok = r.flag("ok");
        m.payload = r.text("payload");
        return r.result(std::move(m));
    }
    if (type == "event") {
        Event m;
        m.name = r.text("name");
        m.payload = r.text("payload");
        // Absent or null leaves the default false, but a present value must be a boolean.
        if (r.has("kept")) m.kept = r.flag("kept");
        return r.result(std::move(m));
    }
    if (type == "ready") return Ready{};
    if (type == "invoke") {
        Invoke m;
        m.load = r.number("load");
        m.id = r.number("id");
        m.window = r.text("window");
        m.webview = r.text("webview");
        m.local = r.flag("local");
        m.command = r.text("command");
        m.args_json = r.text("args");
        return r.result(std::move(m));
    }
    if (type == "shown") return Shown{};
    if (type == "hidden") return Hidden{};
    if (type == "closed") return Closed{};
    // Here the geometry is required, unlike in "start": a missing or null one is refused as not
    // being an object.
    if (type == "geometry") return r.result(GeometryChanged{r.geometry("geometry")});
    if (type == "last-view") return r.result(LastViewChanged{r.text("view")});
    if (type == "renderer-gone") return r.result(RendererGone{r.text("reason")});
    if (type == "window-state") {
        WindowState m;
        m.minimized = r.flag("minimized");
        m.active = r.flag("active");
        // A ratio of zero or below is refused, so whoever receives a decoded message can divide by
        // it.
        m.pixel_ratio = r.positive("pixel_ratio");
        return r.result(m);
    }
    if (type == "window-icon") {
        WindowIcon m;
        m.width = r.number("width");
        m.height = r.number("height");
        const std::string text = r.text("rgba");
        auto bytes = codec::base64_decode_strict(text);
        // r.ok() comes first so that a missing field is reported by its own name through result().
        // Negative sizes are refused before the casts, which would turn -1 into a huge number. The
        // casts come before the multiplication because 40000 * 40000 * 4 does not fit an int. An
        // icon of 2 by 3 pixels needs 2 * 3 * 4 = 24 bytes.
        if (r.ok() && (!bytes || m.width < 0 || m.height < 0 ||
                       bytes->size() != static_cast<std::size_t>(m.width) * static_cast<std::size_t>(m.height) * 4))
            return std::unexpected(std::string("`window-icon` needs `rgba` as base64 of width * height * 4 bytes"));
        // The bytes can be absent here only when a field has already failed, and then result()
        // returns that error.
        if (bytes) m.rgba.assign(bytes->begin(), bytes->end());
        return r.result(std::move(m));
    }
    if (type == "minimize") return r.result(WindowMinimize{r.flag("minimized")});
    if (type == "web-window-open") {
        // The struct's defaults of 800 by 600 do not stand in for missing keys: each field must be
        // in the text, minimum sizes included.
        WebWindowOpen m;
        m.label = r.text("label");
        m.title = r.text("title");
        m.url = r.text("url");
        m.width = r.number("width");
        m.height = r.number("height");
        m.min_width = r.number("min_width");
        m.min_height = r.number("min_height");
        return r.result(std::move(m));
    }
    if (type == "web-cookie") {
        WebCookie m;
        m.label = r.text("label");
        m.name = r.text("name");
        m.value = r.text("value");
        m.domain = r.text("domain");
        // Required as well; the struct's default "/" serves only code that builds the message
        // itself.
        m.path = r.text("path");
        m.origin = r.text("origin");
        m.secure = r.flag("secure");
        m.http_only = r.flag("http_only");
        return r.result(std::move(m));
    }
    if (type == "web-load") {
        WebLoad m;
        m.label = r.text("label");
        m.url = r.text("url");
        return r.result(std::move(m));
    }
    if (type == "web-window-raise") return r.result(WebWindowRaise{r.text("label")});
    if (type == "web-window-closed") return r.result(WebWindowClosed{r.text("label")});
    // Reached when no branch matched. The text is echoed so that a mismatch between the two sides
    // can be read from the error.
    return std::unexpected("unknown type `" + type + "`");
}

}  // namespace velq::view_host
