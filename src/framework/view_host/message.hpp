#pragma once
// The messages of the view channel, and their text in a frame (a JSON object with a "type").
// The page's calls and the program's events cross unchanged: an invoke carries the call's load
// and id, the command name and its arguments as the page wrote them (JSON text); an answer
// carries the responder's one answer (ok and the JSON text of the value, or the error text).
// What the view keeps for the page (the answer reuse of one load, the events it listens to)
// stays in the view.
//
// Program -> view: Start (first, once), WindowShow, WindowHide, WindowMinimize, Quit, Answer,
// Event, WebWindowOpen, WebCookie, WebLoad, WebWindowRaise.
// View -> program: Ready (the page is painted), Invoke, Shown, Hidden, Closed, GeometryChanged,
// LastViewChanged, RendererGone, WindowState, WindowIcon, WebWindowClosed.
//
// Web windows are windows for outside pages (an account panel) that the view opens beside the
// main window, known by their label. They never get the command channel: no Invoke comes from
// them, and the view keeps their navigation to what it allows for that label.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velq::view_host {

struct Geometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool maximized = false;
    bool operator==(const Geometry&) const = default;
};

// What a new view opens with: whether the window is shown, and where and on which view the
// last one was left, so that position, size and view outlive the view process.
struct Start {
    bool shown = false;
    std::optional<Geometry> geometry;
    std::string last_view;
    bool operator==(const Start&) const = default;
};
struct WindowShow {
    // The launcher's activation token (Wayland), empty when there is none.
    std::string activation_token;
    bool operator==(const WindowShow&) const = default;
};
struct WindowHide {
    bool operator==(const WindowHide&) const = default;
};
struct Quit {
    bool operator==(const Quit&) const = default;
};
struct Answer {
    int load = 0;
    int id = 0;
    bool ok = false;
    std::string payload;  // JSON text when ok, else the error text
    bool operator==(const Answer&) const = default;
};
struct Event {
    std::string name;
    std::string payload;  // JSON text
    // A notice the user must see: the view keeps it until its page listens to `name`.
    bool kept = false;
    bool operator==(const Event&) const = default;
};

struct Ready {
    bool operator==(const Ready&) const = default;
};
struct Invoke {
    int load = 0;
    int id = 0;
    std::string window;   // label of the window whose page called
    std::string webview;  // label of its web view
    bool local = false;   // the page is the app's own (served from the app scheme)
    std::string command;
    std::string args_json;
    bool operator==(const Invoke&) const = default;
};
struct Shown {
    bool operator==(const Shown&) const = default;
};
struct Hidden {
    bool operator==(const Hidden&) const = default;
};
// The user closed the window (the program decides whether that hides or quits).
struct Closed {
    bool operator==(const Closed&) const = default;
};
struct GeometryChanged {
    Geometry geometry;
    bool operator==(const GeometryChanged&) const = default;
};
struct LastViewChanged {
    std::string view;
    bool operator==(const LastViewChanged&) const = default;
};
// The renderer inside the view ended; the view reloads the page itself.
struct RendererGone {
    std::string reason;
    bool operator==(const RendererGone&) const = default;
};

// The main window's state, sent whenever it changes.
struct WindowState {
    bool minimized = false;
    bool active = false;
    double pixel_ratio = 1.0;  // device pixels per logical pixel, above zero
    bool operator==(const WindowState&) const = default;
};

// The main window's icon as the view shows it (RGBA rows), sent once the window exists.
struct WindowIcon {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes; base64 in the frame
    bool operator==(const WindowIcon&) const = default;
};
// Minimises the main window, or restores it from the task bar.
struct WindowMinimize {
    bool minimized = false;
    bool operator==(const WindowMinimize&) const = default;
};

// Opens a web window, or raises the one open under `label`.
struct WebWindowOpen {
    std::string label;
    std::string title;
    std::string url;
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    bool operator==(const WebWindowOpen&) const = default;
};
// A session cookie for the web window `label` (its profile is its own and ends with it).
struct WebCookie {
    std::string label;
    std::string name;
    std::string value;
    std::string domain;
    std::string path = "/";
    std::string origin;  // what it is set for, e.g. "https://host/"
    bool secure = false;
    bool http_only = false;
    bool operator==(const WebCookie&) const = default;
};
struct WebLoad {
    std::string label;
    std::string url;
    bool operator==(const WebLoad&) const = default;
};
struct WebWindowRaise {
    std::string label;
    bool operator==(const WebWindowRaise&) const = default;
};
// The web window `label` was closed (by the user, or as its view ended).
struct WebWindowClosed {
    std::string label;
    bool operator==(const WebWindowClosed&) const = default;
};

using Message = std::variant<Start, WindowShow, WindowHide, Quit, Answer, Event, Ready, Invoke, Shown, Hidden, Closed,
                             GeometryChanged, LastViewChanged, RendererGone, WindowState, WindowIcon, WindowMinimize,
                             WebWindowOpen, WebCookie, WebLoad, WebWindowRaise, WebWindowClosed>;

// The label of a web window message (WebWindowOpen, WebCookie, WebLoad, WebWindowRaise,
// WebWindowClosed); null for every other message.
const std::string* web_window_label(const Message& message);

// The "type" of a message ("invoke", "answer", ...).
std::string_view message_type(const Message& message);

std::string encode_message(const Message& message);
// Errors: "not a JSON object", "no `type`", "unknown type `{type}`", "`{type}` needs `{key}` as
// {kind}" (kinds: "a string", "a boolean", "a 32-bit integer", "an object", "a number above 0").
std::expected<Message, std::string> decode_message(std::string_view text);

}  // namespace velq::view_host
