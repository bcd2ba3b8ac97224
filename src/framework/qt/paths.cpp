/*
 * Works out per-user and installed folders from an environment lookup, the running program's path
 * and, on Windows, the known folders. Each resolver that has an override variable tries it first
 * and returns before any other check. The rest build on shared helpers: one that treats an empty
 * variable as unset, one for the platform's base folder, and one that finds the executable.
 * Failures come back as error text, passed up unchanged.
 */
#include "framework/qt/paths.hpp"

#include <cstdlib>
#include <system_error>

#ifdef _WIN32
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>
#endif

#include "framework/environment.hpp"
#include "framework/files.hpp"
#include "framework/install_layout.hpp"

namespace velq::shell {
namespace fs = std::filesystem;

// Values as UTF-8, from the process's own environment (see framework/environment.hpp).
EnvLookup process_env() {
    return [](std::string_view name) { return env::variable(name); };
}

namespace {

// A variable set to "" counts as unset, so an empty override cannot turn into an empty path.
std::optional<fs::path> non_empty(const EnvLookup& env, std::string_view name) {
    auto value = env(name);
    if (!value || value->empty()) return std::nullopt;
    return files::path_from_utf8(*value);
}

#ifdef _WIN32
// The user's roaming application-data folder: the known folder RoamingAppData, which follows a
// folder the user or the administrator moved, and holds any name (APPDATA is only its copy).
std::expected<fs::path, std::string> roaming_app_data() {
    // The shell allocates this string and the caller must free it, on failure too; CoTaskMemFree
    // accepts null. The flag skips the check that the folder exists.
    PWSTR folder = nullptr;
    const HRESULT result = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DONT_VERIFY, nullptr, &folder);
    if (FAILED(result) || folder == nullptr) {
        ::CoTaskMemFree(folder);
        return std::unexpected("the known folder RoamingAppData cannot be resolved: " +
                               std::system_category().message(static_cast<int>(result)));
    }
    // The path copies the text, so the buffer can be freed right after.
    fs::path path(folder);
    ::CoTaskMemFree(folder);
    return path;
}
#else
// XDG base directories must be absolute; relative values are ignored by the standard.
std::expected<fs::path, std::string> xdg_dir(const EnvLookup& env, std::string_view variable,
                                             const fs::path& under_home) {
    // A relative value is treated like a missing one and HOME is tried next: XDG_DATA_HOME=data
    // with HOME=/home/u gives /home/u/.local/share.
    if (auto dir = non_empty(env, variable); dir && dir->is_absolute()) return *dir;
    auto home = non_empty(env, "HOME");
    if (!home || !home->is_absolute()) {
        return std::unexpected(std::string("neither ") + std::string(variable) + " nor an absolute HOME is set");
    }
    return *home / under_home;
}

#endif

// The identifier is joined as a single folder name: a separator would add levels, ".." would step
// to the parent, and "" or "." would give the base folder itself. Both separators are refused on
// each platform.
bool valid_identifier(std::string_view identifier) {
    if (identifier.empty() || identifier == "." || identifier == "..") return false;
    return identifier.find_first_of("/\\") == std::string_view::npos;
}

}  // namespace

std::expected<fs::path, std::string> resolve_data_dir(std::string_view identifier, const EnvLookup& env) {
    // The override is the folder itself, so the identifier is neither appended nor checked here.
    if (auto dir = non_empty(env, kDataDirVariable)) return *dir;
    if (!valid_identifier(identifier)) {
        return std::unexpected("invalid application identifier '" + std::string(identifier) + "'");
    }
#ifdef _WIN32
    auto roaming = roaming_app_data();
    if (!roaming) return std::unexpected(roaming.error());
    return *roaming / files::path_from_utf8(identifier);
#else
    auto base = xdg_dir(env, "XDG_DATA_HOME", fs::path(".local") / "share");
    if (!base) return std::unexpected(base.error());
    return *base / files::path_from_utf8(identifier);
#endif
}

std::expected<fs::path, std::string> resolve_config_home(const EnvLookup& env) {
#ifdef _WIN32
    (void)env;
    return roaming_app_data();
#else
    return xdg_dir(env, "XDG_CONFIG_HOME", ".config");
#endif
}

std::expected<fs::path, std::string> current_executable() {
#ifdef _WIN32
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::unexpected(std::string("GetModuleFileNameW failed"));
        // On truncation the call returns the full buffer size, so only a smaller count means the
        // path fitted. A 300-character path fills the first 260 and is read again with 520.
        if (n < buffer.size()) {
            buffer.resize(n);
            return fs::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
#else
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected("cannot read /proc/self/exe: " + ec.message());
    return running_program_path(exe);
#endif
}

fs::path running_program_path(const fs::path& link_target) {
    // A program replaced while it runs (a package upgrade) reads as "<path> (deleted)"; the
    // path then holds its new version.
    constexpr std::string_view kDeleted = " (deleted)";
    const std::string text = link_target.string();
    if (!text.ends_with(kDeleted)) return link_target;
    std::error_code ec;
    // A file whose real name ends in " (deleted)" is tested first, so its name is not cut.
    // Otherwise "/opt/x (deleted)" becomes "/opt/x" if that exists; if neither exists, the target
    // is returned as read. The error_code overloads keep a failed check from throwing.
    if (fs::exists(link_target, ec)) return link_target;
    fs::path replaced(text.substr(0, text.size() - kDeleted.size()));
    return fs::exists(replaced, ec) ? replaced : link_target;
}

std::expected<fs::path, std::string> resolve_resource_dir(const EnvLookup& env) {
    if (auto dir = non_empty(env, kResourceDirVariable)) return *dir;
    auto exe = current_executable();
    if (!exe) return std::unexpected(exe.error());
    return exe->parent_path();
}

std::expected<fs::path, std::string> resolve_data_resource_dir(const EnvLookup& env) {
    // Here the override names the parent of "resources", unlike the installed layout, where the
    // prefix decides.
    if (auto dir = non_empty(env, kResourceDirVariable)) return *dir / "resources";
    auto exe = current_executable();
    if (!exe) return std::unexpected(exe.error());
    return data_resource_dir_of(*exe);
}

fs::path data_resource_dir_of(const fs::path& program) {
    if (auto prefix = install::install_prefix(program)) return *prefix / install::kDataFolder;
    return program.parent_path() / "resources";
}

}  // namespace velq::shell
