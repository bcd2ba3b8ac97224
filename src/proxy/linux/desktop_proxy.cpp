#include "proxy/linux/desktop_proxy.hpp"

#include <atomic>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "framework/environment.hpp"
#include "framework/files.hpp"
#include "framework/logging.hpp"
#include "framework/qt/session_bus.hpp"
#include "framework/text.hpp"
#include "platform/gnome_proxy.hpp"
#include "platform/kde_config.hpp"

namespace velq::proxy_linux {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

auto logger() { return log::get(kLogTarget); }

constexpr std::string_view kLocalHost = "127.0.0.1";

std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto at = text.find(sep);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

std::string gnome_text(std::string_view s) { return fmt::format("'{}'", s); }

// ---- the kept setting: {"gnome": {key: text|null}, "kde": {key: text|null}}

std::expected<json, std::string> load_saved(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return json::object();
    std::ostringstream text;
    text << in.rdbuf();
    json value = json::parse(text.str(), nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
        return std::unexpected(fmt::format("{} is not a JSON object", path.string()));
    }
    return value;
}

Outcome store_saved(const fs::path& path, const json& value) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message()));
    auto replaced = files::replace_file(path, value.dump(2) + "\n", "tmp");
    if (!replaced) {
        return std::unexpected(fmt::format("cannot write {}: {}", path.string(), replaced.error().code.message()));
    }
    return {};
}

// ---- one place the desktop keeps the setting

class Store {
public:
    virtual ~Store() = default;
    virtual std::string_view name() const = 0;   // the section of the kept file
    virtual std::string_view label() const = 0;  // for texts: "GNOME", "KDE"
    // Reachable (schema, bus, tools).
    virtual Outcome open() = 0;
    // The keys the program writes that an administrator locked.
    virtual std::expected<std::vector<std::string>, std::string> locked_keys() = 0;
    virtual std::expected<bool, std::string> ours(std::uint16_t http_port, std::uint16_t socks_port) = 0;
    // The user's own values of the keys the program writes.
    virtual std::expected<json, std::string> own_values() = 0;
    virtual Outcome write_ours(std::uint16_t http_port, std::uint16_t socks_port) = 0;
    // After write_ours: what is read back is what was written.
    virtual Outcome verify_ours(std::uint16_t http_port, std::uint16_t socks_port) = 0;
    // Gives the kept values back (mode none when nothing was kept).
    virtual Outcome give_back(const json* kept) = 0;
    // A short account of what is set, for texts.
    virtual std::string describe() = 0;
};

// -- GNOME

constexpr std::array<std::string_view, 4> kGnomeChildren{"http", "https", "ftp", "socks"};
// What the program writes, the mode last so that programs see a complete setting.
constexpr std::array<std::string_view, 8> kGnomeWritten{"http.host",  "http.port",  "https.host",   "https.port",
                                                        "socks.host", "socks.port", "ignore-hosts", "mode"};

class GnomeStore final : public Store {
public:
    std::string_view name() const override { return "gnome"; }
    std::string_view label() const override { return "GNOME"; }

    Outcome open() override {
        auto opened = platform::open_gnome_proxy_settings();
        if (!opened) return std::unexpected(opened.error());
        settings_ = std::move(*opened);
        return {};
    }

    std::expected<std::vector<std::string>, std::string> locked_keys() override {
        std::vector<std::string> locked;
        for (auto key : kGnomeWritten) {
            auto writable = settings_->writable(key);
            if (!writable) return std::unexpected(writable.error());
            if (!*writable) locked.emplace_back(key);
        }
        return locked;
    }

    std::expected<GnomeProxyReading, std::string> read() {
        GnomeProxyReading reading;
        auto mode = settings_->read_string("mode");
        if (!mode) return std::unexpected(mode.error());
        reading.mode = *mode;
        for (std::size_t i = 0; i < kGnomeChildren.size(); ++i) {
            const std::string child(kGnomeChildren[i]);
            auto host = settings_->read_string(child + ".host");
            if (!host) return std::unexpected(host.error());
            auto port = settings_->read_int(child + ".port");
            if (!port) return std::unexpected(port.error());
            reading.entries[i] = {*host, *port};
        }
        return reading;
    }

    std::expected<bool, std::string> ours(std::uint16_t http_port, std::uint16_t socks_port) override {
        auto reading = read();
        if (!reading) return std::unexpected(reading.error());
        return is_our_gnome_proxy(*reading, http_port, socks_port);
    }

    std::expected<json, std::string> own_values() override {
        json values = json::object();
        for (auto key : kGnomeWritten) {
            auto value = settings_->user_value(key);
            if (!value) return std::unexpected(value.error());
            values[std::string(key)] = *value ? json(**value) : json(nullptr);
        }
        return values;
    }

    Outcome write_ours(std::uint16_t http_port, std::uint16_t socks_port) override {
        std::string ignore = "[";
        for (std::size_t i = 0; i < kIgnoreHosts.size(); ++i) {
            if (i > 0) ignore += ", ";
            ignore += gnome_text(kIgnoreHosts[i]);
        }
        ignore += "]";
        const platform::GnomeKeyWrite writes[] = {
            {"http.host", gnome_text(kLocalHost)},
            {"http.port", std::to_string(http_port)},
            {"https.host", gnome_text(kLocalHost)},
            {"https.port", std::to_string(http_port)},
            {"socks.host", gnome_text(kLocalHost)},
            {"socks.port", std::to_string(socks_port)},
            {"ignore-hosts", ignore},
            {"mode", gnome_text("manual")},
        };
        return settings_->write(writes);
    }

    Outcome verify_ours(std::uint16_t http_port, std::uint16_t socks_port) override {
        auto reading = read();
        if (!reading) return std::unexpected(reading.error());
        const auto& e = reading->entries;
        const auto is = [](const GnomeProxyEntry& entry, std::uint16_t port) {
            return entry.host == kLocalHost && entry.port == port;
        };
        if (reading->mode == "manual" && is(e[0], http_port) && is(e[1], http_port) && is(e[3], socks_port)) return {};
        return std::unexpected(fmt::format(
            "GNOME proxy verification failed: expected manual proxy {}:{} (SOCKS {}:{}), got {}; check the desktop's "
            "proxy settings or other proxy software",
            kLocalHost, http_port, kLocalHost, socks_port, describe(*reading)));
    }

    Outcome give_back(const json* kept) override {
        std::vector<platform::GnomeKeyWrite> writes;
        if (kept != nullptr && kept->is_object()) {
            for (auto key : kGnomeWritten) {
                auto it = kept->find(std::string(key));
                if (it == kept->end()) continue;
                if (it->is_string()) {
                    writes.emplace_back(std::string(key), it->get<std::string>());
                } else {
                    writes.emplace_back(std::string(key), std::nullopt);
                }
            }
        }
        if (writes.empty()) writes.emplace_back("mode", gnome_text("none"));
        return settings_->write(writes);
    }

    std::string describe() override {
        auto reading = read();
        return reading ? describe(*reading) : "unreadable (" + reading.error() + ")";
    }

private:
    static std::string describe(const GnomeProxyReading& r) {
        std::string text = "mode=" + proxy_windows::quoted_escaped(r.mode);
        for (std::size_t i = 0; i < kGnomeChildren.size(); ++i) {
            if (r.entries[i].host.empty()) continue;
            text += fmt::format(", {}={}", kGnomeChildren[i],
                                proxy_windows::quoted_escaped(
                                    fmt::format("{}:{}", r.entries[i].host, r.entries[i].port)));
        }
        return text;
    }

    std::unique_ptr<platform::GnomeProxySettings> settings_;
};

// -- KDE

constexpr std::string_view kKioFile = "kioslaverc";
constexpr std::string_view kKioGroup = "Proxy Settings";
constexpr std::array<std::string_view, 4> kKdeEntries{"httpProxy", "httpsProxy", "ftpProxy", "socksProxy"};
// What the program writes, ProxyType last.
constexpr std::array<std::string_view, 5> kKdeWritten{"httpProxy", "httpsProxy", "socksProxy", "NoProxyFor",
                                                      "ProxyType"};

class KdeStore final : public Store {
public:
    KdeStore(platform::KdeConfigTools tools, std::function<Outcome()> reload)
        : tools_(std::move(tools)), reload_(std::move(reload)) {}

    std::string_view name() const override { return "kde"; }
    std::string_view label() const override { return "KDE"; }

    Outcome open() override {
        // The reading tool answers at once; a session without it cannot be set.
        auto read = get("ProxyType");
        if (!read) return std::unexpected("KDE proxy settings are not available: " + read.error());
        return {};
    }

    // kioslaverc has no administrator lock that the program can see before writing; the
    // read-back catches one.
    std::expected<std::vector<std::string>, std::string> locked_keys() override { return std::vector<std::string>{}; }

    std::expected<bool, std::string> ours(std::uint16_t http_port, std::uint16_t socks_port) override {
        auto type = get("ProxyType");
        if (!type) return std::unexpected(type.error());
        std::vector<std::string> entries;
        for (auto key : kKdeEntries) {
            auto value = get(key);
            if (!value) return std::unexpected(value.error());
            entries.push_back(std::move(*value));
        }
        return is_our_kde_proxy(*type, entries, http_port, socks_port);
    }

    std::expected<json, std::string> own_values() override {
        json values = json::object();
        for (auto key : kKdeWritten) {
            auto value = get(key);
            if (!value) return std::unexpected(value.error());
            values[std::string(key)] = value->empty() ? json(nullptr) : json(*value);
        }
        return values;
    }

    Outcome write_ours(std::uint16_t http_port, std::uint16_t socks_port) override {
        std::string no_proxy;
        for (auto host : kIgnoreHosts) no_proxy += (no_proxy.empty() ? "" : ",") + std::string(host);
        const std::pair<std::string_view, std::string> writes[] = {
            {"httpProxy", fmt::format("http://{} {}", kLocalHost, http_port)},
            {"httpsProxy", fmt::format("http://{} {}", kLocalHost, http_port)},
            {"socksProxy", fmt::format("socks://{} {}", kLocalHost, socks_port)},
            {"NoProxyFor", no_proxy},
            {"ProxyType", "1"},
        };
        for (const auto& [key, value] : writes) {
            if (auto set = put(key, value); !set) return set;
        }
        return reload();
    }

    Outcome verify_ours(std::uint16_t http_port, std::uint16_t socks_port) override {
        auto type = get("ProxyType");
        auto http = get("httpProxy");
        auto socks = get("socksProxy");
        if (!type || !http || !socks) {
            return std::unexpected(!type ? type.error() : !http ? http.error() : socks.error());
        }
        if (*type == "1" && *http == fmt::format("http://{} {}", kLocalHost, http_port) &&
            *socks == fmt::format("socks://{} {}", kLocalHost, socks_port)) {
            return {};
        }
        return std::unexpected(fmt::format(
            "KDE proxy verification failed: expected manual proxy {}:{} (SOCKS {}:{}), got {}; check kioslaverc or other "
            "proxy software",
            kLocalHost, http_port, kLocalHost, socks_port, describe()));
    }

    Outcome give_back(const json* kept) override {
        bool any = false;
        if (kept != nullptr && kept->is_object()) {
            for (auto key : kKdeWritten) {
                auto it = kept->find(std::string(key));
                if (it == kept->end()) continue;
                any = true;
                auto set = it->is_string() ? put(key, it->get<std::string>()) : put(key, std::nullopt);
                if (!set) return set;
            }
        }
        if (!any) {
            if (auto set = put("ProxyType", "0"); !set) return set;
        }
        return reload();
    }

    std::string describe() override {
        std::string text;
        for (std::string_view key : {"ProxyType", "httpProxy", "httpsProxy", "ftpProxy", "socksProxy"}) {
            auto value = get(key);
            if (!value || value->empty()) continue;
            text += fmt::format("{}{}={}", text.empty() ? "" : ", ", key, proxy_windows::quoted_escaped(*value));
        }
        return text.empty() ? "nothing set" : text;
    }

private:
    std::expected<std::string, std::string> get(std::string_view key) {
        return platform::kde_read_config(tools_, kKioFile, kKioGroup, key);
    }
    Outcome put(std::string_view key, const std::optional<std::string>& value) {
        return platform::kde_write_config(tools_, kKioFile, kKioGroup, key, value);
    }
    // Programs that already read kioslaverc are told; one that misses it still reads the file
    // when it next starts, so a failure here only warns.
    Outcome reload() {
        if (!reload_) return {};
        if (auto sent = reload_(); !sent) logger()->warn("KIO reload signal not sent: {}", sent.error());
        return {};
    }

    platform::KdeConfigTools tools_;
    std::function<Outcome()> reload_;
};

// ---- the switch

class DesktopProxySwitch final : public proxy_windows::SystemProxySwitch {
public:
    explicit DesktopProxySwitch(DesktopProxyOptions options) : options_(std::move(options)) {}

    bool sets_system_proxy() const override { return options_.desktop != Desktop::Other; }

    Outcome enable(std::uint16_t http_port) override {
        const std::uint16_t socks_port = options_.socks_port;
        if (options_.desktop == Desktop::Other) {
            if (told_manual_.exchange(true)) return {};
            logger()->info(
                "this desktop has no system proxy setting that programs follow; point programs at {}:{} (SOCKS {}:{})",
                kLocalHost, http_port, kLocalHost, socks_port);
            return {};
        }
        auto stores = make_stores();
        for (auto& store : stores) {
            if (auto opened = store->open(); !opened) return opened;
        }
        for (auto& store : stores) {
            auto locked = store->locked_keys();
            if (!locked) return std::unexpected(locked.error());
            if (!locked->empty()) {
                std::string keys;
                for (const auto& k : *locked) keys += (keys.empty() ? "" : ", ") + k;
                return std::unexpected(fmt::format(
                    "{} proxy settings are locked by the system administrator (not writable: {}); Velquarrine cannot "
                    "set the system proxy. Contact the device administrator.",
                    store->label(), keys));
            }
        }

        // The user's own setting is kept before anything of ours is written; a setting that is
        // ours already (left by a run that ended without its clean-up) keeps what was kept then.
        auto saved = load_saved(options_.saved_file);
        if (!saved) {
            logger()->warn("the kept desktop proxy setting is unreadable and is replaced: {}", saved.error());
            saved = json::object();
        }
        bool kept_new = false;
        for (auto& store : stores) {
            auto ours = store->ours(http_port, socks_port);
            if (!ours) return std::unexpected(ours.error());
            if (*ours) continue;
            auto own = store->own_values();
            if (!own) return std::unexpected(own.error());
            (*saved)[std::string(store->name())] = std::move(*own);
            kept_new = true;
        }
        if (kept_new) {
            if (auto stored = store_saved(options_.saved_file, *saved); !stored) {
                return std::unexpected("cannot keep the desktop's own proxy setting: " + stored.error());
            }
        }

        for (auto& store : stores) {
            // Connect is asserted again every few seconds: a setting already in place is not
            // written again, so programs that watch it are not told of a change that is none.
            if (store->verify_ours(http_port, socks_port)) continue;
            if (auto written = store->write_ours(http_port, socks_port); !written) {
                return std::unexpected(fmt::format("enable {} proxy failed: {}", store->label(), written.error()));
            }
            if (auto verified = store->verify_ours(http_port, socks_port); !verified) return verified;
        }
        logger()->info("desktop system proxy enabled and verified (server={}:{}, socks={}:{})", kLocalHost, http_port,
                       kLocalHost, socks_port);
        return {};
    }

    Outcome disable_if_ours(std::uint16_t http_port, std::uint16_t socks_port) override {
        if (options_.desktop == Desktop::Other) return {};
        auto saved = load_saved(options_.saved_file);
        if (!saved) {
            logger()->warn("the kept desktop proxy setting is unreadable; giving back mode none: {}", saved.error());
        }
        bool keep_file = !saved;
        Outcome result;
        for (auto& store : make_stores()) {
            if (auto opened = store->open(); !opened) {
                logger()->warn("desktop system proxy cleanup skipped: {}", opened.error());
                keep_file = true;
                continue;
            }
            auto locked = store->locked_keys();
            if (!locked || !locked->empty()) {
                logger()->warn("desktop system proxy cleanup skipped: {} proxy settings are {}", store->label(),
                               locked ? "locked by the system administrator" : "unreadable: " + locked.error());
                keep_file = true;
                continue;
            }
            auto ours = store->ours(http_port, socks_port);
            if (!ours) {
                logger()->warn("desktop system proxy cleanup skipped; unable to read {} proxy settings: {}",
                               store->label(), ours.error());
                keep_file = true;
                continue;
            }
            // Someone else's setting now: left alone, and what was kept is out of date.
            if (!*ours) continue;

            const json* kept = nullptr;
            if (saved) {
                auto it = saved->find(std::string(store->name()));
                if (it != saved->end()) kept = &*it;
            }
            auto given = store->give_back(kept);
            if (given) {
                auto still = store->ours(http_port, socks_port);
                if (!still) {
                    given = std::unexpected(still.error());
                } else if (*still) {
                    given = std::unexpected(fmt::format("{} proxy verification failed after disable: {}",
                                                        store->label(), store->describe()));
                }
            } else {
                given = std::unexpected(fmt::format("disable {} proxy failed: {}", store->label(), given.error()));
            }
            if (!given) {
                keep_file = true;
                if (result) result = std::move(given);
                continue;
            }
            logger()->info("{} system proxy given back and verified", store->label());
        }
        if (!keep_file) {
            std::error_code ec;
            fs::remove(options_.saved_file, ec);
            if (ec) logger()->warn("cannot remove {}: {}", options_.saved_file.string(), ec.message());
        }
        return result;
    }

private:
    std::vector<std::unique_ptr<Store>> make_stores() const {
        std::vector<std::unique_ptr<Store>> stores;
        if (options_.desktop == Desktop::Kde) {
            stores.push_back(std::make_unique<KdeStore>(platform::kde_config_tools(options_.kde_session_version),
                                                        options_.reload_kio));
            if (options_.gnome_schema) stores.push_back(std::make_unique<GnomeStore>());
        } else if (options_.desktop == Desktop::Gnome) {
            stores.push_back(std::make_unique<GnomeStore>());
        }
        return stores;
    }

    DesktopProxyOptions options_;
    std::atomic<bool> told_manual_{false};
};

}  // namespace

Desktop desktop_of(std::string_view current_desktop, bool gnome_schema_installed) {
    bool named = false;
    bool other = false;
    bool gnome_family = false;
    for (auto name : split(current_desktop, ':')) {
        name = text::trim(name);
        if (name.empty()) continue;
        named = true;
        if (text::iequals(name, "KDE")) return Desktop::Kde;
        for (std::string_view o : {"XFCE", "LXQt", "LXDE"}) other = other || text::iequals(name, o);
        for (std::string_view g : {"GNOME", "Unity", "Cinnamon", "X-Cinnamon", "Budgie"}) {
            gnome_family = gnome_family || text::iequals(name, g);
        }
    }
    if (gnome_family) return Desktop::Gnome;
    if (!named || other) return Desktop::Other;
    return gnome_schema_installed ? Desktop::Gnome : Desktop::Other;
}

bool is_our_gnome_proxy(const GnomeProxyReading& reading, std::uint16_t http_port, std::uint16_t socks_port) {
    if (reading.mode != "manual") return false;
    bool any = false;
    for (const auto& entry : reading.entries) {
        if (text::trim(entry.host).empty()) continue;
        if (!proxy_windows::is_local_proxy_entry(fmt::format("{}:{}", text::trim(entry.host), entry.port), http_port,
                                                 socks_port)) {
            return false;
        }
        any = true;
    }
    return any;
}

bool is_our_kde_entry(std::string_view value, std::uint16_t http_port, std::uint16_t socks_port) {
    value = text::trim(value);
    if (auto scheme = value.find("://"); scheme != std::string_view::npos) {
        bool known = false;
        for (std::string_view s : {"http", "https", "socks", "ftp"})
            known = known || text::iequals(value.substr(0, scheme), s);
        if (!known) return false;
        value.remove_prefix(scheme + 3);
    }
    if (!value.empty() && value.back() == '/') value.remove_suffix(1);
    std::string address(value);
    // KDE separates the port with a blank; a colon is read as well.
    if (auto blank = address.rfind(' '); blank != std::string::npos) {
        address = std::string(text::trim(std::string_view(address).substr(0, blank))) + ":" +
                  std::string(text::trim(std::string_view(address).substr(blank + 1)));
    }
    return proxy_windows::is_local_proxy_entry(address, http_port, socks_port);
}

bool is_our_kde_proxy(std::string_view proxy_type, std::span<const std::string> entries, std::uint16_t http_port,
                      std::uint16_t socks_port) {
    if (text::trim(proxy_type) != "1") return false;
    bool any = false;
    for (const auto& entry : entries) {
        if (text::trim(entry).empty()) continue;
        if (!is_our_kde_entry(entry, http_port, socks_port)) return false;
        any = true;
    }
    return any;
}

std::shared_ptr<proxy_windows::SystemProxySwitch> desktop_system_proxy_switch(DesktopProxyOptions options) {
    return std::make_shared<DesktopProxySwitch>(std::move(options));
}

DesktopProxyOptions session_desktop_proxy_options(std::filesystem::path saved_file, std::uint16_t socks_port) {
    DesktopProxyOptions options;
    options.gnome_schema = platform::gnome_proxy_schema_installed();
    options.desktop = desktop_of(env::variable("XDG_CURRENT_DESKTOP").value_or(""), options.gnome_schema);
    options.saved_file = std::move(saved_file);
    options.socks_port = socks_port;
    options.kde_session_version = env::variable("KDE_SESSION_VERSION");
    options.reload_kio = [] {
        return shell::send_session_signal("/KIO/Scheduler", "org.kde.KIO.Scheduler", "reparseSlaveConfiguration", {""});
    };
    return options;
}

}  // namespace velq::proxy_linux
