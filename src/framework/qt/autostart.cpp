/*
 * Makes the program start with the user's session and tells whether it does. An Autostart object
 * holds the name, executable, arguments and folder it was built with; enable, disable and
 * is_enabled work from those and cache nothing, so the stored entry is the only record. Outside
 * Windows that record is a desktop entry file, written by enable and judged by
 * desktop_entry_starts; on Windows it is a registry value under the current user. Failures come
 * back as text that names the step.
 */
#include "framework/qt/autostart.hpp"

#include <optional>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

#include "framework/files.hpp"
#include "framework/install_layout.hpp"
#include "framework/text.hpp"

namespace velq::shell {
namespace fs = std::filesystem;

Autostart::Autostart(std::string name, fs::path executable, std::vector<std::string> args, fs::path config_home,
                     std::string app_id)
    : name_(std::move(name)),
      executable_(std::move(executable)),
      args_(std::move(args)),
      config_home_(std::move(config_home)),
      app_id_(std::move(app_id)) {}

std::expected<Autostart, std::string> Autostart::for_current_user(std::string name, std::string app_id,
                                                                  std::vector<std::string> args, const EnvLookup& env) {
    auto exe = current_executable();
    if (!exe) return std::unexpected(exe.error());
    auto config = resolve_config_home(env);
    if (!config) return std::unexpected(config.error());
    // The packaged program's folder is the package's to change; the link is what a user runs.
    fs::path program = install::command_link(*exe).value_or(*exe);
    return Autostart(std::move(name), std::move(program), std::move(args), *config, std::move(app_id));
}

std::string desktop_exec_quote(const std::string& arg) {
    // Exec quoting: inside double quotes, `"`, `` ` ``, `$` and `\` take a backslash; then the
    // value's own escaping doubles every backslash; a literal % is written %%.
    std::string quoted = "\"";
    // First pass: the quoting of the Exec key. An empty argument still yields a pair of quotes, so
    // it is not lost from the command line.
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    // The second pass has to follow the first, because the backslashes added there must be doubled
    // too. The argument a$b is "a\$b" after the first pass and "a\\$b" after this one; a single
    // backslash ends up as four.
    std::string out;
    for (char c : quoted) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '%') {
            out += "%%";
        } else if (c == '\n') {
            // A raw line break would end the key's line in the file, so it is written as an
            // escape. Its backslash is added in this pass and therefore stays single.
            out += "\\n";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

namespace {

bool key_file_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A boolean as GLib's key-file reader takes it: "true" or "1", "false" or "0", trailing white
// space ignored; anything else is no boolean.
std::optional<bool> key_file_boolean(std::string_view value) {
    while (!value.empty() && key_file_space(value.back())) value.remove_suffix(1);
    // The comparison is exact: "True" or "yes" is no boolean and gives nullopt, which the caller
    // treats differently for each key.
    if (value == "true" || value == "1") return true;
    if (value == "false" || value == "0") return false;
    return std::nullopt;
}

}  // namespace

// Reads the text in one pass with views into the caller's buffer. Both values are kept as
// optionals, since an absent key and an unreadable one lead to different results.
bool desktop_entry_starts(std::string_view entry) {
    std::optional<std::string_view> hidden;
    std::optional<std::string_view> gnome_enabled;
    bool in_entry = false;
    while (!entry.empty()) {
        const auto end = entry.find('\n');
        // Without a further line break, end is npos and substr takes the whole rest, so a last
        // line with no newline is still read.
        std::string_view line = entry.substr(0, end);
        entry = end == std::string_view::npos ? std::string_view() : entry.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        while (!line.empty() && key_file_space(line.front())) line.remove_prefix(1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // The line starts with '[', so a found ']' is at index 1 or later and close - 1 cannot
            // wrap. In "[Desktop Entry]" close is 14, and 13 characters are compared.
            const auto close = line.rfind(']');
            in_entry = close != std::string_view::npos && line.substr(1, close - 1) == "Desktop Entry";
            continue;
        }
        const auto equals = line.find('=');
        // Keys ahead of the first group or inside another group, such as a desktop action, say
        // nothing about the entry itself.
        if (!in_entry || equals == std::string_view::npos) continue;
        std::string_view key = line.substr(0, equals);
        std::string_view value = line.substr(equals + 1);
        while (!key.empty() && key_file_space(key.back())) key.remove_suffix(1);
        while (!value.empty() && key_file_space(value.front())) value.remove_prefix(1);
        if (key == "Hidden") hidden = value;
        if (key == "X-GNOME-Autostart-enabled") gnome_enabled = value;
    }
    // The session skips a hidden entry, and one whose X-GNOME-Autostart-enabled is present
    // and does not read as true (a value it cannot read counts as false).
    if (hidden && key_file_boolean(*hidden) == true) return false;
    // An empty optional is unequal to true, so "X-GNOME-Autostart-enabled=maybe" stops the start
    // here, whereas "Hidden=maybe" fails the == test above and hides nothing.
    if (gnome_enabled && key_file_boolean(*gnome_enabled) != true) return false;
    return true;
}

#ifndef _WIN32

namespace {

// Replacing both slashes keeps the name a single path component inside the autostart folder: "a/b"
// becomes "a_b.desktop". Different names can therefore share a file, which is why
// legacy_entry_path compares the results of this function and not the names.
std::string entry_file_name(const std::string& name) {
    std::string out;
    for (char c : name) out.push_back(c == '/' || c == '\\' ? '_' : c);
    return out + ".desktop";
}

// Line breaks become spaces so that a value cannot spill over into a new line of the entry and be
// read as another key.
std::string one_line(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n' || c == '\r') {
            out += ' ';
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// A value of the string type of the desktop entry format: its escapes for backslash and the
// control characters a line cannot hold.
std::string desktop_string(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// A missing file, or a parent that is not a folder, is a plain "no" because nothing is there to
// start. Other read failures are returned as errors, so that an unreadable entry is not taken for
// a disabled one.
std::expected<bool, std::string> entry_starts(const fs::path& path) {
    auto entry = files::read_bytes(path);
    if (!entry) {
        if (entry.error() == std::errc::no_such_file_or_directory || entry.error() == std::errc::not_a_directory) {
            return false;
        }
        return std::unexpected("read " + path.string() + ": " + entry.error().message());
    }
    return desktop_entry_starts(*entry);
}

// fs::remove sets no error when the file does not exist, so removing an absent entry succeeds and
// disable can be repeated.
std::expected<void, std::string> remove_entry(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return std::unexpected("remove " + path.string() + ": " + ec.message());
    return {};
}

}  // namespace

fs::path Autostart::entry_path() const {
    return config_home_ / "autostart" / entry_file_name(app_id_.empty() ? name_ : app_id_);
}

// The result is empty when the two names lead to the same file. Without that test, enable would
// write the entry and then delete it as the old one.
fs::path Autostart::legacy_entry_path() const {
    if (app_id_.empty() || entry_file_name(name_) == entry_file_name(app_id_)) return {};
    return config_home_ / "autostart" / entry_file_name(name_);
}

std::string Autostart::command_line() const {
    std::string line = desktop_exec_quote(executable_.string());
    for (const auto& arg : args_) line += " " + desktop_exec_quote(arg);
    return line;
}

// Success means that the new entry stands and the old one is gone. If only the removal of the old
// file fails, an error is returned although the new entry is already in place.
std::expected<void, std::string> Autostart::enable() const {
    const fs::path target = entry_path();
    std::error_code ec;
    // An existing folder is no error here; a fresh configuration folder may have no "autostart" in
    // it yet.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected("create " + target.parent_path().string() + ": " + ec.message());

    // The executable is written in two forms: TryExec holds a bare path with string escapes only,
    // while Exec holds a command line and needs the quoting as well. Icon is left out altogether
    // when there is no app id.
    const std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Version=1.0\n"
        "Name=" +
        one_line(name_) +
        "\n"
        "TryExec=" +
        desktop_string(executable_.string()) +
        "\n"
        "Exec=" +
        command_line() +
        "\n"
        "Terminal=false\n" +
        (app_id_.empty() ? std::string() : "Icon=" + one_line(app_id_) + "\n") + "X-GNOME-Autostart-enabled=true\n";
    auto replaced = files::replace_file(target, entry, "desktop.tmp");
    if (!replaced) {
        // The staging path is worked out again only for the message, with the same suffix that was
        // passed to replace_file.
        const fs::path staging = files::staging_path(target, "desktop.tmp");
        const char* step = replaced.error().step == files::ReplaceStep::rename ? "rename " : "write ";
        return std::unexpected(step + staging.string() + ": " + replaced.error().code.message());
    }
    // Two entries would start the program twice; the old one goes only once the new one stands,
    // so a failed write leaves the user's choice in place.
    if (const fs::path legacy = legacy_entry_path(); !legacy.empty()) return remove_entry(legacy);
    return {};
}

// Both files have to go, since either one alone would start the program. If the first removal
// fails, the old entry is left untouched and the error is returned.
std::expected<void, std::string> Autostart::disable() const {
    if (auto removed = remove_entry(entry_path()); !removed) return removed;
    if (const fs::path legacy = legacy_entry_path(); !legacy.empty()) return remove_entry(legacy);
    return {};
}

std::expected<bool, std::string> Autostart::is_enabled() const {
    auto current = entry_starts(entry_path());
    // An error or a yes is final. Only a clear no leads to the old entry, which the session would
    // start even while the current one is hidden.
    if (!current || *current) return current;
    if (const fs::path legacy = legacy_entry_path(); !legacy.empty()) return entry_starts(legacy);
    return false;
}

#else  // _WIN32

namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The first call measures and the second converts. The length is passed explicitly, so n counts no
// terminator. Empty text returns early because MultiByteToWideChar treats a source length of 0 as
// an error.
std::wstring widen(const std::string& utf8) {
    if (utf8.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// The registry functions return their Win32 error code directly and do not leave it in
// GetLastError, so the status itself is what gets looked up.
std::string win_error(LSTATUS status) { return std::system_category().message(static_cast<int>(status)); }

}  // namespace

// The registry value takes the place of a file here, so there is no path to report.
fs::path Autostart::entry_path() const { return {}; }
fs::path Autostart::legacy_entry_path() const { return {}; }

// Read back by CommandLineToArgvW when Windows starts the program.
std::string Autostart::command_line() const {
    // The path is converted to UTF-8 because enable passes the whole line through widen, which
    // expects that encoding.
    std::string line = text::quote_windows_arg(files::path_to_utf8(executable_));
    for (const auto& arg : args_) line += " " + text::quote_windows_arg(arg);
    return line;
}

std::expected<void, std::string> Autostart::enable() const {
    // The size is given in bytes and includes the terminating null that REG_SZ data needs: 10
    // characters make (10 + 1) * 2 = 22 bytes. Setting a value that exists replaces its data, so
    // enabling twice leaves one entry.
    std::wstring value = widen(command_line());
    LSTATUS status = RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, widen(name_).c_str(), REG_SZ, value.c_str(),
                                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS) return std::unexpected("set Run value: " + win_error(status));
    return {};
}

std::expected<void, std::string> Autostart::disable() const {
    LSTATUS status = RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, widen(name_).c_str());
    // A value that is not there is already disabled, so this counts as success.
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
        return std::unexpected("delete Run value: " + win_error(status));
    }
    return {};
}

std::expected<bool, std::string> Autostart::is_enabled() const {
    // With null buffers the call only checks that a string value of this name exists. Its data is
    // not compared, so a value holding a different command line also counts as enabled.
    LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, kRunKey, widen(name_).c_str(), RRF_RT_REG_SZ, nullptr, nullptr,
                                  nullptr);
    if (status == ERROR_SUCCESS) return true;
    if (status == ERROR_FILE_NOT_FOUND) return false;
    return std::unexpected("read Run value: " + win_error(status));
}

#endif

}  // namespace velq::shell
