/*
 * Points the desktop's own proxy settings at the local core and later gives the user's values
 * back. store_layout says which keys and values a store gets, the two store classes read and write
 * them, and DesktopProxySwitch runs the sequence. Enabling opens and checks the stores, saves the
 * user's values to a record file, writes the program's values and reads them back. Disabling
 * restores from that record the keys that still hold the program's values. The record must reach
 * the file before the first setting is written, since it is the proof of whose a setting is.
 */
#include "proxy/linux/desktop_proxy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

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

// Keeps empty parts, so the answer has at least one element: "GNOME::KDE" gives "GNOME", "" and
// "KDE", and an empty text gives one empty part. The views point into the caller's text, which
// must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto at = text.find(sep);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// Adds the quotes of a GVariant string without escaping, so the text itself must hold no quote or
// backslash.
std::string gnome_text(std::string_view s) { return fmt::format("'{}'", s); }

// A GVariant string's text without its quotes, for messages.
std::string shown(std::string_view text) {
    // The length test keeps a lone quote character whole; its front and back are the same
    // character.
    if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front()) {
        return std::string(text.substr(1, text.size() - 2));
    }
    return std::string(text);
}

// ---- the record: {"version": 2, "stores": {"gnome": {key: text|null}, "kde": {...}}}; a KDE
// key the user had marked deleted is {"deleted": true}

using Section = std::map<std::string, OwnValue, std::less<>>;
// Equality decides whether the file has to be written again, so whatever is to be saved must take
// part in it.
struct Record {
    std::map<std::string, Section, std::less<>> stores;
    bool operator==(const Record&) const = default;
};

// absent and not_understood are kept apart because disabling treats them differently: with no
// record a setting like the program's is left alone, with an unreadable one it is cleared.
struct LoadedRecord {
    enum class State { absent, ok, not_understood } state = State::absent;
    Record record;
    std::string problem;  // not_understood: why
};

// Ports are 0 because the parser needs just the key names. Any name but "kde" yields the GNOME
// layout, so the caller checks the name first.
StoreLayout layout_of(std::string_view section) {
    return store_layout(section == "kde" ? StoreKind::Kde : StoreKind::Gnome, 0, 0);
}

// All or nothing: one unknown store, unknown key or value of the wrong type rejects the whole
// text, so no half-read record is acted on. A key that is missing altogether is accepted;
// give_back_writes then uses its fallback.
std::expected<Record, std::string> parse_record(const std::string& bytes) {
    const json value = json::parse(bytes, nullptr, false);
    if (value.is_discarded()) return std::unexpected("it is not JSON");
    if (!value.is_object()) return std::unexpected("it is not a JSON object");
    const auto version = value.find("version");
    if (version == value.end()) return std::unexpected("it has no layout version");
    // The type is tested before the value is taken, so a version written as text or as 2.0 is
    // refused with a message instead of making get throw or convert.
    if (!version->is_number_integer() || version->get<long long>() != kRecordVersion) {
        return std::unexpected(fmt::format("its layout version {} is not {}", version->dump(), kRecordVersion));
    }
    const auto stores = value.find("stores");
    if (stores == value.end() || !stores->is_object()) return std::unexpected("it has no \"stores\" object");
    Record record;
    for (const auto& [name, keys] : stores->items()) {
        if (name != "gnome" && name != "kde") return std::unexpected(fmt::format("it names an unknown store {}", name));
        if (!keys.is_object()) return std::unexpected(fmt::format("its store {} is not an object", name));
        const auto layout = layout_of(name);
        Section section;
        for (const auto& [key, own] : keys.items()) {
            // give_back_writes walks the layout's keys, so a key outside it would be dropped
            // without a word. Refusing it here keeps the file's bytes, since a record not
            // understood is moved aside.
            bool known = false;
            for (const auto& written : layout.written) known = known || written.name == key;
            if (!known) return std::unexpected(fmt::format("its store {} names an unknown key {}", name, key));
            if (own.is_string()) {
                section[key] = own.get<std::string>();
            } else if (name == "kde" && own == json{{"deleted", true}}) {
                section[key] = kDeletedOwnValue;
            } else if (own.is_null()) {
                // Null says the user's layer had no value for this key, and giving it back means
                // removing the program's. That differs from a key missing from the record, whose
                // mode fallback is the off value.
                section[key] = std::nullopt;
            } else {
                return std::unexpected(fmt::format("the value of {} {} is neither text nor null", name, key));
            }
        }
        record.stores[name] = std::move(section);
    }
    return record;
}

// A record of both stores is a few hundred bytes.
constexpr std::uintmax_t kMaxRecordBytes = 64 * 1024;

LoadedRecord load_record(const fs::path& path) {
    LoadedRecord loaded;
    std::error_code ec;
    // The link itself is looked at, not its target, so a link that leads nowhere does not pass for
    // an absent record; the regular-file test below then turns it away.
    const auto status = fs::symlink_status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        loaded.state = LoadedRecord::State::not_understood;
        loaded.problem = "it cannot be looked at: " + ec.message();
        return loaded;
    }
    // Absent is the normal state before the first enable and after a complete give-back; it
    // carries no problem text.
    if (!fs::exists(status)) return loaded;
    // Only a regular file of a record's size is read: a FIFO would block the start, a device or
    // a huge file would take memory without bound.
    const auto target = fs::status(path, ec);
    if (ec || !fs::is_regular_file(target)) {
        loaded.state = LoadedRecord::State::not_understood;
        loaded.problem = "it is not a regular file";
        return loaded;
    }
    // The limit is tested before the read, so the size of the file cannot decide how much memory
    // is taken.
    if (const auto size = fs::file_size(path, ec); ec || size > kMaxRecordBytes) {
        loaded.state = LoadedRecord::State::not_understood;
        loaded.problem = fmt::format("it is larger than {} bytes", kMaxRecordBytes);
        return loaded;
    }
    auto bytes = files::read_bytes(path);
    if (!bytes) {
        loaded.state = LoadedRecord::State::not_understood;
        loaded.problem = "it cannot be read: " + bytes.error().message();
        return loaded;
    }
    auto record = parse_record(*bytes);
    if (!record) {
        loaded.state = LoadedRecord::State::not_understood;
        loaded.problem = record.error();
        return loaded;
    }
    loaded.state = LoadedRecord::State::ok;
    loaded.record = std::move(*record);
    return loaded;
}

// A rename or removal in the folder reaches the disk.
void sync_folder(const fs::path& folder) {
    // Nothing is reported on failure: the rename or removal has already taken effect, and what is
    // in doubt is whether it survives a crash.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// The counterpart of parse_record: what is written here must be accepted there, so a new kind of
// value or key needs both changed together, and a changed layout needs a new version number.
Outcome store_record(const fs::path& path, const Record& record) {
    json stores = json::object();
    for (const auto& [name, section] : record.stores) {
        json keys = json::object();
        for (const auto& [key, own] : section) {
            // The deleted mark is an OwnValue like any text, so it is tested first and gets its
            // own form in the file.
            if (own == kDeletedOwnValue) {
                keys[key] = json{{"deleted", true}};
            } else {
                keys[key] = own ? json(*own) : json(nullptr);
            }
        }
        stores[name] = std::move(keys);
    }
    const json value{{"version", kRecordVersion}, {"stores", std::move(stores)}};
    // The returned code is true on failure, the reverse of the std::expected results around it.
    if (auto made = files::create_private_dirs(path.parent_path())) {
        return std::unexpected(fmt::format("cannot create {}: {}", path.parent_path().string(), made.message()));
    }
    auto replaced = files::replace_file(path, value.dump(2) + "\n", "tmp", std::nullopt, files::FileMode::owner_only);
    if (!replaced) {
        return std::unexpected(fmt::format("cannot write {}: {}", path.string(), replaced.error().code.message()));
    }
    // The folder is synced before this returns, and enable writes its first setting only after
    // that.
    sync_folder(path.parent_path());
    return {};
}

// ---- one store, read once per operation

OwnValue fallback(const StoreLayout& layout, const WrittenKey& key) {
    if (key.name == layout.mode_key) return layout.mode_off;
    return std::nullopt;
}

bool holds_ours(const KeyReadings& reading, const WrittenKey& key) {
    auto it = reading.find(key.name);
    return it != reading.end() && it->second.effective == key.ours;
}

// A key that was not read and a key the user never set both give an empty value; read_keys must
// therefore cover each key asked for here.
OwnValue own_of(const KeyReadings& reading, std::string_view key) {
    auto it = reading.find(key);
    return it == reading.end() ? OwnValue{} : it->second.own;
}

// The pointer goes into layout.written and holds as long as that vector is left unchanged.
const WrittenKey* written_key(const StoreLayout& layout, std::string_view name) {
    for (const auto& key : layout.written) {
        if (key.name == name) return &key;
    }
    return nullptr;
}

// With no record to say whose it is: the mode and at least one whole entry hold the program's.
bool looks_left_by_us(const StoreLayout& layout, const KeyReadings& reading) {
    const auto* mode = written_key(layout, layout.mode_key);
    if (mode == nullptr || !holds_ours(reading, *mode)) return false;
    for (const auto& entry : layout.entry_keys) {
        bool all = true;
        for (const auto& name : split(entry, ' ')) {
            const auto* key = written_key(layout, name);
            all = all && key != nullptr && holds_ours(reading, *key);
        }
        if (all) return true;
    }
    return false;
}

// The keys that still need the user's value: each holds the program's and the user's layer
// differs from what was kept.
std::vector<std::pair<std::string, OwnValue>> give_back_writes(const StoreLayout& layout, const KeyReadings& reading,
                                                               const Section* kept) {
    // Used twice by give_back, first as the list of writes and then as the check that none is
    // left. The order is that of layout.written, which puts the mode last.
    std::vector<std::pair<std::string, OwnValue>> writes;
    if (kept == nullptr) {
        if (!looks_left_by_us(layout, reading)) return writes;
        for (const auto& key : layout.written) {
            if (!holds_ours(reading, key)) continue;
            const OwnValue value = fallback(layout, key);
            // A key that shows the program's value while the user's layer lacks it gets it from a
            // default underneath; removing it would change nothing, so it is not listed. The mode
            // is listed whenever it shows the program's value, since it is what switches the proxy
            // off.
            if (key.name == layout.mode_key || own_of(reading, key.name) != value) writes.emplace_back(key.name, value);
        }
        return writes;
    }
    for (const auto& key : layout.written) {
        if (!holds_ours(reading, key)) continue;
        auto it = kept->find(key.name);
        const OwnValue value = it == kept->end() ? fallback(layout, key) : it->second;
        // With "8080" kept and "7890" now in the user's layer, 8080 is written. If the user
        // already had the program's very value before, kept and current are equal and the key
        // stays as it is.
        if (own_of(reading, key.name) != value) writes.emplace_back(key.name, value);
    }
    return writes;
}

// A one-line summary of the effective settings for error messages. For GNOME the mode comes first
// and then each child with a host as host:port; for KDE the raw text of each key that has one.
std::string describe(const KeyReadings& reading, StoreKind kind) {
    std::string text;
    const auto add = [&text](std::string_view name, std::string_view value) {
        text += fmt::format("{}{}={}", text.empty() ? "" : ", ", name, proxy::quoted_escaped(value));
    };
    const auto effective = [&reading](std::string_view key) {
        auto it = reading.find(key);
        return it == reading.end() ? std::string() : it->second.effective;
    };
    if (kind == StoreKind::Gnome) {
        add("mode", shown(effective("mode")));
        for (std::string_view child : {"http", "https", "ftp", "socks"}) {
            const auto host = shown(effective(std::string(child) + ".host"));
            // A port without a host names no proxy, so the child is left out.
            if (host.empty()) continue;
            add(child, fmt::format("{}:{}", host, effective(std::string(child) + ".port")));
        }
        return text;
    }
    for (std::string_view key : {"ProxyType", "httpProxy", "httpsProxy", "ftpProxy", "socksProxy"}) {
        const auto value = effective(key);
        if (!value.empty()) add(key, value);
    }
    return text.empty() ? "nothing set" : text;
}

// -- GNOME: GSettings

class GnomeStore final : public ProxyKeyStore {
public:
    // Must succeed before any other method is called: settings_ is null until then and the others
    // use it unchecked.
    Outcome open() override {
        auto opened = platform::open_gnome_proxy_settings();
        if (!opened) return std::unexpected(opened.error());
        settings_ = std::move(*opened);
        return {};
    }

    std::expected<std::vector<std::string>, std::string> locked_keys(std::span<const WrittenKey> keys) override {
        std::vector<std::string> locked;
        for (const auto& key : keys) {
            auto writable = settings_->writable(key.name);
            if (!writable) return std::unexpected(writable.error());
            if (!*writable) locked.push_back(key.name);
        }
        return locked;
    }

    // Takes two layers for each key: own is what the user set, empty when nothing was, and
    // effective is what programs get, defaults included. The first key that cannot be read fails
    // the whole reading, so no partial one is acted on.
    std::expected<KeyReadings, std::string> read(std::span<const std::string> keys) override {
        KeyReadings reading;
        for (const auto& key : keys) {
            auto own = settings_->user_value(key);
            if (!own) return std::unexpected(own.error());
            auto effective = settings_->value(key);
            if (!effective) return std::unexpected(effective.error());
            reading[key] = {std::move(*own), std::move(*effective)};
        }
        return reading;
    }

    // Each key goes out on its own and is synced, so a write that returned is in dconf.
    Outcome write(std::string_view key, const OwnValue& value) override {
        const platform::GnomeKeyWrite one[] = {{std::string(key), value}};
        return settings_->write(one);
    }

    Outcome flush() override { return {}; }

private:
    std::unique_ptr<platform::GnomeProxySettings> settings_;
};

// -- KDE: kioslaverc, read and written as KConfig reads and writes it

constexpr std::string_view kKioFile = "kioslaverc";
constexpr std::string_view kKioGroup = "Proxy Settings";

// Keeps no copy of the file: locked_keys and read each load the group again, so they see changes
// made by others in between. The only state is whether a write has happened since the last flush.
class KdeStore final : public ProxyKeyStore {
public:
    explicit KdeStore(std::function<Outcome()> reload) : reload_(std::move(reload)) {}

    // The file is read and written directly: any session can give it back, and no tool's
    // speed holds a connect or the exit.
    Outcome open() override { return {}; }

    // Keys, or the whole group, marked immutable ([$i]) in an administrator's file.
    std::expected<std::vector<std::string>, std::string> locked_keys(std::span<const WrittenKey> keys) override {
        auto group = platform::kde_read_group(kKioFile, kKioGroup);
        if (!group) return std::unexpected("KDE proxy settings are unreadable: " + group.error());
        std::vector<std::string> locked;
        for (const auto& key : keys) {
            if (group->group_locked || group->locked.contains(key.name)) locked.push_back(key.name);
        }
        return locked;
    }

    std::expected<KeyReadings, std::string> read(std::span<const std::string> keys) override {
        auto group = platform::kde_read_group(kKioFile, kKioGroup);
        if (!group) return std::unexpected("KDE proxy settings are unreadable: " + group.error());
        KeyReadings reading;
        for (const auto& key : keys) {
            // Creates the entry even when no file holds the key; such a key has no own value and
            // an empty effective one.
            KeyReading& r = reading[key];
            if (auto it = group->own.find(key); it != group->own.end()) r.own = it->second;
            // Applied after the own value, so the mark wins. Without it a key the user deleted
            // would look like one never set, and giving it back would remove the line instead of
            // restoring the mark.
            if (group->deleted.contains(key)) r.own = kDeletedOwnValue;
            if (auto it = group->merged.find(key); it != group->merged.end()) r.effective = it->second;
        }
        return reading;
    }

    // Only the key's own line changes, in the file where the user keeps it (through a link).
    // A key the user's file did not hold goes out of it, so an administrator's default applies
    // again; one the user had marked deleted gets the mark back, whether or not a default is
    // there to mask.
    Outcome write(std::string_view key, const OwnValue& value) override {
        // Set before the attempt, so a write that fails still leads to a reload signal at the next
        // flush.
        wrote_ = true;
        // The empty value must be handled first, because the tests below read through it.
        if (!value) return platform::kde_remove_own_key(kKioFile, kKioGroup, key);
        if (*value == kDeletedOwnValue) return platform::kde_mark_own_key_deleted(kKioFile, kKioGroup, key);
        return platform::kde_write_own_key(kKioFile, kKioGroup, key, *value);
    }

    // Programs that already read kioslaverc are told; one that misses it still reads the file
    // when it next starts, so a failure here only warns.
    Outcome flush() override {
        if (!wrote_ || !reload_) return {};
        // Cleared before sending, so a signal that fails is not sent again until another key is
        // written.
        wrote_ = false;
        if (auto sent = reload_(); !sent) logger()->warn("KIO reload signal not sent: {}", sent.error());
        return {};
    }

private:
    std::function<Outcome()> reload_;
    bool wrote_ = false;
};

// ---- the switch

struct OpenStore {
    StoreKind kind;
    StoreLayout layout;
    std::unique_ptr<ProxyKeyStore> store;
    KeyReadings reading;
};

class DesktopProxySwitch final : public proxy::SystemProxySwitch {
public:
    explicit DesktopProxySwitch(DesktopProxyOptions options) : options_(std::move(options)) {}

    // Both conditions are needed. "Cinnamon" alone counts as a GNOME desktop, so enable writes its
    // settings, yet programs_follow_setting does not know the name and the answer here is false.
    bool sets_system_proxy() const override { return options_.desktop != Desktop::Other && options_.followed; }

    Outcome enable(std::uint16_t http_port) override {
        const std::uint16_t socks_port = options_.socks_port;
        if (options_.desktop == Desktop::Other) {
            // The flag is set and tested in one step, so the advice is logged once per switch
            // although enable is called repeatedly. Having nothing to set counts as success.
            if (told_manual_.exchange(true)) return {};
            logger()->info(
                "this desktop has no system proxy setting that programs follow; point programs at {}:{} (SOCKS {}:{})",
                kLocalHost, http_port, kLocalHost, socks_port);
            return {};
        }
        auto stores = open_stores(http_port, socks_port);
        if (!stores) return std::unexpected(stores.error());
        // The stores are all opened, checked for locks and read before the first write, so a
        // locked key in the second store leaves the first one untouched.
        for (auto& s : *stores) {
            auto locked = s.store->locked_keys(s.layout.written);
            if (!locked) return std::unexpected(locked.error());
            if (!locked->empty()) {
                std::string keys;
                for (const auto& k : *locked) keys += (keys.empty() ? "" : ", ") + k;
                return std::unexpected(fmt::format(
                    "{} proxy settings are locked by the system administrator (not writable: {}); Velquarrine cannot "
                    "set the system proxy. Contact the device administrator.",
                    s.layout.label, keys));
            }
        }
        for (auto& s : *stores) {
            if (auto read = read_store(s); !read) return read;
        }

        // The user's own values are kept before anything of the program's is written.
        auto loaded = load_record(options_.saved_file);
        if (loaded.state == LoadedRecord::State::not_understood) {
            if (auto moved = move_aside(loaded.problem); !moved) {
                // Going on would let store_record replace the bytes that could not be moved, so
                // enabling ends here with no setting changed.
                return std::unexpected("cannot keep the desktop's own proxy setting: " + moved.error());
            }
            // Resets the state to absent, which makes the test below store a new record even if it
            // equals an empty one.
            loaded = {};
        }
        // Starts from the loaded record, so the section of a store this session does not use stays
        // in it: a kept "kde" section survives an enable under GNOME.
        Record record = loaded.record;
        for (auto& s : *stores) keep_own_values(s, record);
        // A repeated enable that finds the same values leaves the file alone.
        if (loaded.state != LoadedRecord::State::ok || record != loaded.record) {
            if (stop_at("keep record")) return stopped();
            if (auto stored = store_record(options_.saved_file, record); !stored) {
                return std::unexpected("cannot keep the desktop's own proxy setting: " + stored.error());
            }
        }

        for (auto& s : *stores) {
            bool wrote = false;
            for (const auto& key : s.layout.written) {
                // With eight keys in place and one changed by the user, one key is written.
                if (holds_ours(s.reading, key)) continue;
                // A quit meets a connect here: it ends before the next write, and the quit's
                // give-back, which waits for it, takes back what it wrote.
                if (options_.stopping && options_.stopping()) return std::unexpected(std::string(kStoppedText));
                if (stop_at(fmt::format("write {} {}", s.layout.section, key.name))) return stopped();
                if (auto written = s.store->write(key.name, key.ours); !written) {
                    // Keys written before the failure stay as they are; the record stored above
                    // lets disable_if_ours take them back.
                    return std::unexpected(fmt::format("enable {} proxy failed: {}", s.layout.label, written.error()));
                }
                wrote = true;
            }
            // Connect is asserted again every few seconds: a setting already in place is not
            // written again, so programs that watch it are not told of a change that is none.
            if (!wrote) continue;
            (void)s.store->flush();
            // A write that succeeded does not prove that programs see the value, since another
            // layer may override it. The store is read again and each effective value compared.
            if (auto read = read_store(s); !read) return read;
            for (const auto& key : s.layout.written) {
                if (holds_ours(s.reading, key)) continue;
                return std::unexpected(fmt::format(
                    "{} proxy verification failed: expected manual proxy {}:{} (SOCKS {}:{}), got {}; check the "
                    "desktop's proxy settings or other proxy software",
                    s.layout.label, kLocalHost, http_port, kLocalHost, socks_port, describe(s.reading, s.kind)));
            }
        }
        logger()->info("desktop system proxy enabled and verified (server={}:{}, socks={}:{})", kLocalHost, http_port,
                       kLocalHost, socks_port);
        return {};
    }

    // Every store the record holds is given back, whichever desktop runs now; a store's section
    // goes once that store is given back, and the record once none is left.
    Outcome disable_if_ours(std::uint16_t http_port, std::uint16_t socks_port) override {
        auto loaded = load_record(options_.saved_file);
        // The record was there but cannot be understood: what still points at the core is the
        // program's, and goes.
        const bool lost_record = loaded.state == LoadedRecord::State::not_understood;
        if (lost_record) {
            // A failed move is logged and the give-back continues: clearing settings that point at
            // the core matters more than keeping the file's bytes under a new name.
            if (auto moved = move_aside(loaded.problem); !moved) logger()->error("{}", moved.error());
            loaded.record = {};
        }
        // A desktop without a store of its own adds none here; the loop below still adds the
        // stores named in the record, such as one filled in an earlier KDE session.
        std::vector<StoreKind> kinds = options_.desktop == Desktop::Other ? std::vector<StoreKind>{} : store_kinds();
        for (const auto& [section, keys] : loaded.record.stores) {
            const auto kind = section == "kde" ? StoreKind::Kde : StoreKind::Gnome;
            if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
        }
        // Starts as a full copy and loses a section for each store that is settled. What remains
        // is what a later call still has to give back.
        Record left = loaded.record;
        Outcome result;
        // The first error is the one returned, while the remaining stores are still tried.
        const auto fail = [&result](std::string text) {
            if (result) result = std::unexpected(std::move(text));
        };
        for (const auto kind : kinds) {
            // The ports must be the ones the settings were written with: they are part of the
            // values holds_ours compares, and with other ports the program's own entries would
            // pass for the user's.
            OpenStore s{kind, store_layout(kind, http_port, socks_port), options_.open_store(kind), {}};
            const auto section = loaded.record.stores.find(s.layout.section);
            const Section* kept = section == loaded.record.stores.end() ? nullptr : &section->second;
            if (auto opened = s.store->open(); !opened) {
                logger()->warn("desktop system proxy cleanup skipped: {}", opened.error());
                // The section stays in left, so a store that cannot be reached now can be given
                // back by a later call. This alone does not make the result an error.
                continue;
            }
            if (auto read = read_store(s); !read) {
                logger()->warn("desktop system proxy cleanup skipped: {}", read.error());
                continue;
            }
            if (kept == nullptr && !lost_record) {
                // Nothing proves a setting like the program's to be the program's: it may be the
                // user's own. It stays, and the user is told.
                if (looks_left_by_us(s.layout, s.reading)) tell_unproven(s);
                continue;
            }
            // kept is null here just when the record was lost; give_back then works from the
            // fallback values.
            auto given = give_back(s, kept);
            if (given == GiveBack::stopped) return stopped();
            if (given == GiveBack::failed) {
                fail(failure_);
                continue;
            }
            if (given == GiveBack::done) logger()->info("{} system proxy given back and verified", s.layout.label);
            // Also reached when there was nothing to write: no key both holds the program's value
            // and differs from the kept one, so the section has served its purpose.
            left.stores.erase(std::string(s.layout.section));
        }
        // Without a loaded record there is no file to update. With one, an unchanged remainder is
        // not written again, and a file whose stores object is empty is removed.
        if (loaded.state == LoadedRecord::State::ok && (left.stores.empty() || left != loaded.record)) {
            if (left.stores.empty()) {
                if (stop_at("remove record")) return stopped();
                std::error_code ec;
                fs::remove(options_.saved_file, ec);
                // The settings themselves are given back by now, so a file that cannot be removed
                // is a warning and the result stands.
                if (ec) {
                    logger()->warn("cannot remove {}: {}", options_.saved_file.string(), ec.message());
                } else {
                    sync_folder(options_.saved_file.parent_path());
                }
            } else {
                if (stop_at("keep record")) return stopped();
                if (auto stored = store_record(options_.saved_file, left); !stored) {
                    logger()->warn("cannot keep what is left to give back: {}", stored.error());
                }
            }
        }
        return result;
    }

private:
    // nothing means no key needed a write, failed leaves its text in failure_, and stopped means
    // the fault function ended the run between two steps.
    enum class GiveBack { nothing, done, failed, stopped };

    // The user's values back into each key that still holds the program's, the mode last. Each
    // key is read again right before it is written: one the user changed meanwhile is theirs.
    GiveBack give_back(OpenStore& s, const Section* kept) {
        const auto writes = give_back_writes(s.layout, s.reading, kept);
        if (writes.empty()) return GiveBack::nothing;
        Outcome given;
        for (const auto& [key, value] : writes) {
            if (stop_at(fmt::format("write {} {}", s.layout.section, key))) return GiveBack::stopped;
            const std::string one[] = {key};
            const auto* written = written_key(s.layout, key);
            // A key that no longer holds the program's value is skipped. If this second reading
            // fails, the write goes ahead on the strength of the first one.
            if (auto now = s.store->read(one); now && written != nullptr && !holds_ours(*now, *written)) continue;
            given = s.store->write(key, value);
            // The keys after a failed one are not tried. The flush below still runs, so programs
            // hear of the writes that did succeed.
            if (!given) break;
        }
        (void)s.store->flush();
        if (!given) {
            failure_ = fmt::format("disable {} proxy failed: {}", s.layout.label, given.error());
            return GiveBack::failed;
        }
        if (auto read = read_store(s); !read) {
            failure_ = read.error();
            return GiveBack::failed;
        }
        // The same rule that chose the writes checks them: an empty list means no key still needs
        // the user's value. A key the user changed meanwhile no longer holds the program's value
        // and so cannot fail this.
        if (!give_back_writes(s.layout, s.reading, kept).empty()) {
            failure_ = fmt::format("{} proxy verification failed after disable: {}", s.layout.label,
                                   describe(s.reading, s.kind));
            return GiveBack::failed;
        }
        return GiveBack::done;
    }

    // The log gets the text each time, the user once per switch.
    void tell_unproven(const OpenStore& s) {
        const auto text = fmt::format(
            "Your {} proxy setting points at Velquarrine's own address ({}), but Velquarrine has no record of "
            "setting it, so it was left as it is. If Velquarrine left it behind, switch the proxy off in your "
            "desktop's settings; if it is yours, nothing needs doing.",
            s.layout.label, describe(s.reading, s.kind));
        logger()->warn("{}", text);
        if (told_unproven_.exchange(true)) return;
        if (options_.tell_user) options_.tell_user(text);
    }

    // Any desktop but KDE yields the GNOME store, Other included, so both callers deal with Other
    // first. On KDE with the GNOME schema installed both stores are set.
    std::vector<StoreKind> store_kinds() const {
        if (options_.desktop == Desktop::Kde) {
            if (options_.gnome_schema) return {StoreKind::Kde, StoreKind::Gnome};
            return {StoreKind::Kde};
        }
        return {StoreKind::Gnome};
    }

    // One store that cannot be opened fails the whole call, unlike in disable_if_ours, which skips
    // it and goes on with the rest.
    std::expected<std::vector<OpenStore>, std::string> open_stores(std::uint16_t http_port, std::uint16_t socks_port) {
        std::vector<OpenStore> stores;
        for (const auto kind : store_kinds()) {
            OpenStore s{kind, store_layout(kind, http_port, socks_port), options_.open_store(kind), {}};
            if (auto opened = s.store->open(); !opened) return std::unexpected(opened.error());
            stores.push_back(std::move(s));
        }
        return stores;
    }

    // The old reading is replaced only when the new one is complete.
    static Outcome read_store(OpenStore& s) {
        auto reading = s.store->read(s.layout.read_keys);
        if (!reading) return std::unexpected(reading.error());
        s.reading = std::move(*reading);
        return {};
    }

    // The user's own value of each key goes into the record: a key that does not hold the
    // program's value is the user's latest; one that does keeps what was kept, or, with nothing
    // kept, is the user's own (the program keeps its record before it writes anything, so a
    // setting of its own never lacks one).
    static void keep_own_values(const OpenStore& s, Record& record) {
        Section& section = record.stores[std::string(s.layout.section)];
        for (const auto& key : s.layout.written) {
            // Say http.port was 8080 at the first enable: 8080 is kept. On the next enable the key
            // holds the program's port and the kept 8080 stays; taking the current value would
            // record the program's port as the user's. If the user has set 3128 since, that
            // replaces 8080.
            if (!holds_ours(s.reading, key) || !section.contains(key.name)) {
                section[key.name] = own_of(s.reading, key.name);
            }
        }
    }

    // With no fault function set, no step stops.
    bool stop_at(std::string_view step) const { return options_.fault && options_.fault(step); }
    static Outcome stopped() { return std::unexpected(std::string("stopped by the fault seam")); }

    // A record that is not understood keeps its bytes under another name, and the user is told.
    Outcome move_aside(const std::string& problem) {
        const auto aside = aside_path(options_.saved_file);
        std::error_code ec;
        // The new name differs by a suffix in the same folder, so this is a plain rename and the
        // bytes are not copied.
        fs::rename(options_.saved_file, aside, ec);
        if (ec) {
            return std::unexpected(
                fmt::format("the kept desktop proxy setting {} cannot be understood ({}) and cannot "
                            "be moved aside: {}",
                            options_.saved_file.string(), problem, ec.message()));
        }
        sync_folder(aside.parent_path());
        const auto text = fmt::format(
            "The desktop proxy setting Velquarrine kept for you could not be understood ({}); it was moved to {}. Proxy "
            "settings still pointing at Velquarrine are switched off; check your desktop's proxy settings.",
            problem, aside.string());
        logger()->error("{}", text);
        if (options_.tell_user) options_.tell_user(text);
        return {};
    }

    DesktopProxyOptions options_;
    std::atomic<bool> told_manual_{false};
    std::atomic<bool> told_unproven_{false};
    // The text of the last failed give_back, read by disable_if_ours right after it. It has no
    // lock, so two calls of disable_if_ours must not overlap.
    std::string failure_;
};

}  // namespace

// Names are weighed, not taken in order. KDE wins wherever it stands, then any name of the GNOME
// family, then the three without a setting: "XFCE:GNOME" gives Gnome. A list of unknown names is
// decided by the installed schema, while an empty list gives Other even with the schema there.
Desktop desktop_of(std::string_view current_desktop, bool gnome_schema_installed) {
    bool named = false;
    bool other = false;
    bool gnome_family = false;
    for (auto name : split(current_desktop, ':')) {
        name = text::trim(name);
        // Empty parts, as from an unset variable or a doubled colon, do not count as a name.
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

// Here order matters, unlike in desktop_of: "XFCE:GNOME" is false and "GNOME:XFCE" is true. Names
// in neither list are passed over, so "ubuntu:GNOME" is true, and a list with no known name is
// false.
bool programs_follow_setting(std::string_view current_desktop) {
    for (auto name : split(current_desktop, ':')) {
        name = text::trim(name);
        for (std::string_view followed : {"GNOME", "Unity", "X-Cinnamon", "Pantheon", "Deepin", "UKUI", "KDE"}) {
            if (text::iequals(name, followed)) return true;
        }
        // The first name a browser knows decides; these follow only their environment.
        for (std::string_view own : {"XFCE", "LXQt"}) {
            if (text::iequals(name, own)) return false;
        }
    }
    return false;
}

// The one place that fixes each store's keys, their values and their order. Ports go into the
// values as text, so a layout made with other ports has the same names but recognises other
// settings as the program's.
StoreLayout store_layout(StoreKind kind, std::uint16_t http_port, std::uint16_t socks_port) {
    StoreLayout layout;
    if (kind == StoreKind::Gnome) {
        // Builds the text of a GVariant string array: two hosts a and b give ['a', 'b'].
        std::string ignore = "[";
        for (std::size_t i = 0; i < kIgnoreHosts.size(); ++i) {
            if (i > 0) ignore += ", ";
            ignore += gnome_text(kIgnoreHosts[i]);
        }
        ignore += "]";
        layout.section = "gnome";
        layout.label = "GNOME";
        // The order counts: the mode is last, so the addresses and the bypass list are in place
        // before it switches the proxy on. Giving back follows the same order.
        layout.written = {
            {"http.host", gnome_text(kLocalHost)},
            {"http.port", std::to_string(http_port)},
            {"https.host", gnome_text(kLocalHost)},
            {"https.port", std::to_string(http_port)},
            {"socks.host", gnome_text(kLocalHost)},
            {"socks.port", std::to_string(socks_port)},
            {"ignore-hosts", ignore},
            // GTK programs would send the user's proxy login to the core.
            {"http.use-authentication", "false"},
            {"mode", gnome_text("manual")},
        };
        layout.mode_key = "mode";
        layout.mode_off = gnome_text("none");
        // Host and port are separate keys here, so an entry names both, parted by a space;
        // looks_left_by_us splits it there.
        layout.entry_keys = {"http.host http.port", "https.host https.port", "socks.host socks.port"};
        // The FTP keys are read for describe alone; they are not in written, so they are neither
        // changed nor kept.
        layout.read_keys = {"ftp.host", "ftp.port"};
    } else {
        std::string no_proxy;
        for (auto host : kIgnoreHosts) no_proxy += (no_proxy.empty() ? "" : ",") + std::string(host);
        layout.section = "kde";
        layout.label = "KDE";
        layout.written = {
            {"httpProxy", fmt::format("http://{} {}", kLocalHost, http_port)},
            {"httpsProxy", fmt::format("http://{} {}", kLocalHost, http_port)},
            {"socksProxy", fmt::format("socks://{} {}", kLocalHost, socks_port)},
            {"NoProxyFor", no_proxy},
            // Reversed, the bypass list would be the only hosts that go through the core.
            {"ReversedException", "false"},
            {"ProxyType", "1"},
        };
        layout.mode_key = "ProxyType";
        layout.mode_off = "0";
        layout.entry_keys = {"httpProxy", "httpsProxy", "socksProxy"};
        layout.read_keys = {"ftpProxy"};
    }
    // Each written key must be read as well: one missing from the reading counts as not ours, so
    // enable would write it on each call and then fail its own check.
    for (const auto& key : layout.written) layout.read_keys.push_back(key.name);
    return layout;
}

// Takes the first free number, so earlier files set aside are not replaced: with -1 and -2 there,
// the answer ends in -3. A link that leads nowhere counts as taken. A name that cannot be looked
// at counts as free, which ends the loop and leaves the error to the rename.
fs::path aside_path(const fs::path& record) {
    for (int n = 1;; ++n) {
        fs::path candidate = record;
        candidate += ".unreadable-" + std::to_string(n);
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
    }
}

std::shared_ptr<proxy::SystemProxySwitch> desktop_system_proxy_switch(DesktopProxyOptions options) {
    return std::make_shared<DesktopProxySwitch>(std::move(options));
}

// Fills the options from the running session. An unset XDG_CURRENT_DESKTOP becomes an empty list,
// which gives Other and not followed. The members not set here keep their defaults.
DesktopProxyOptions session_desktop_proxy_options(std::filesystem::path saved_file, std::uint16_t socks_port) {
    DesktopProxyOptions options;
    const auto names = env::variable("XDG_CURRENT_DESKTOP").value_or("");
    // Looked up first, because desktop_of needs it for names it does not know.
    options.gnome_schema = platform::gnome_proxy_schema_installed();
    options.desktop = desktop_of(names, options.gnome_schema);
    options.followed = programs_follow_setting(names);
    options.saved_file = std::move(saved_file);
    options.socks_port = socks_port;
    // Each call makes a new store, and the switch opens it before use. The KDE store gets the
    // function that signals running KIO programs to read their settings again.
    options.open_store = [](StoreKind kind) -> std::unique_ptr<ProxyKeyStore> {
        if (kind == StoreKind::Gnome) return std::make_unique<GnomeStore>();
        return std::make_unique<KdeStore>([] {
            return shell::send_session_signal("/KIO/Scheduler", "org.kde.KIO.Scheduler", "reparseSlaveConfiguration",
                                              {""});
        });
    };
    return options;
}

}  // namespace velq::proxy_linux
