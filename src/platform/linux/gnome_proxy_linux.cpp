// GNOME's proxy keys through GSettings (see gnome_proxy.hpp).

#include "platform/gnome_proxy.hpp"

#include <array>
#include <cstring>
#include <map>

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

namespace velq::platform {
namespace {

// Each name is appended to the proxy schema's id after a dot, and is also the part before the dot
// in a key such as "http.host".
constexpr std::array<std::string_view, 4> kChildren{"http", "https", "ftp", "socks"};

// Lets unique_ptr release GLib's types through their own C functions, given as a template
// argument, so the pointer carries no extra state.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const {
        if (p != nullptr) Free(p);
    }
};
using SchemaPtr = std::unique_ptr<GSettingsSchema, Deleter<GSettingsSchema, g_settings_schema_unref>>;
using KeyPtr = std::unique_ptr<GSettingsSchemaKey, Deleter<GSettingsSchemaKey, g_settings_schema_key_unref>>;
using VariantPtr = std::unique_ptr<GVariant, Deleter<GVariant, g_variant_unref>>;
using ErrorPtr = std::unique_ptr<GError, Deleter<GError, g_error_free>>;
using CharsPtr = std::unique_ptr<char, Deleter<void, g_free>>;

struct ObjectDeleter {
    void operator()(gpointer p) const {
        if (p != nullptr) g_object_unref(p);
    }
};
using SettingsPtr = std::unique_ptr<GSettings, ObjectDeleter>;

// Gives null both when there is no schema source at all and when the id is unknown; TRUE searches
// the parent sources too.
SchemaPtr lookup_schema(const std::string& id) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr) return nullptr;
    return SchemaPtr(g_settings_schema_source_lookup(source, id.c_str(), TRUE));
}

// Borrowed pointers, valid only while the GSettingsProxy that owns the node lives. The key is a
// copy because GLib needs a terminated string, which a string_view does not promise.
struct Bound {
    GSettings* settings;
    GSettingsSchema* schema;
    std::string key;
};

// Every operation first goes through bind, which turns a key name into a settings object and a key
// known to exist. GLib treats an unknown key as a programming error and may abort, so a new method
// must not pass it a key that bind has not accepted.
class GSettingsProxy final : public GnomeProxySettings {
public:
    // "" is the proxy schema itself.
    struct Node {
        SchemaPtr schema;
        SettingsPtr settings;
    };
    // Filled by open_gnome_proxy_settings, which sets each settings pointer before it hands the
    // object out.
    std::map<std::string, Node, std::less<>> nodes;

    std::expected<std::string, std::string> read_string(std::string_view key) override {
        auto bound = bind(key, G_VARIANT_TYPE_STRING);
        if (!bound) return std::unexpected(bound.error());
        CharsPtr value(g_settings_get_string(bound->settings, bound->key.c_str()));
        return std::string(value.get());
    }

    std::expected<int, std::string> read_int(std::string_view key) override {
        auto bound = bind(key, G_VARIANT_TYPE_INT32);
        if (!bound) return std::unexpected(bound.error());
        return g_settings_get_int(bound->settings, bound->key.c_str());
    }

    // The value in force, the user's or else the default, in GVariant text form: a string comes
    // out quoted, as 'none'. write parses the same form. Type annotations are left out, since
    // write supplies the key's type.
    std::expected<std::string, std::string> value(std::string_view key) override {
        auto bound = bind(key, nullptr);
        if (!bound) return std::unexpected(bound.error());
        VariantPtr value(g_settings_get_value(bound->settings, bound->key.c_str()));
        CharsPtr text(g_variant_print(value.get(), FALSE));
        return std::string(text.get());
    }

    std::expected<GnomeKeyValue, std::string> user_value(std::string_view key) override {
        auto bound = bind(key, nullptr);
        if (!bound) return std::unexpected(bound.error());
        VariantPtr value(g_settings_get_user_value(bound->settings, bound->key.c_str()));
        // Null means that the user has set nothing, which is kept apart from a set value that
        // happens to equal the default.
        if (!value) return GnomeKeyValue{};
        CharsPtr text(g_variant_print(value.get(), FALSE));
        return GnomeKeyValue{std::string(text.get())};
    }

    std::expected<bool, std::string> writable(std::string_view key) override {
        auto bound = bind(key, nullptr);
        if (!bound) return std::unexpected(bound.error());
        return g_settings_is_writable(bound->settings, bound->key.c_str()) != FALSE;
    }

    // Applies the entries in order and stops at the first that fails, without rolling back: if the
    // second of three is bad, the first stays written and the third is not tried.
    std::expected<void, std::string> write(std::span<const GnomeKeyWrite> values) override {
        std::expected<void, std::string> result;
        for (const auto& [key, text] : values) {
            auto bound = bind(key, nullptr);
            if (!bound) {
                result = std::unexpected(bound.error());
                break;
            }
            if (!text) {
                g_settings_reset(bound->settings, bound->key.c_str());
                continue;
            }
            // The schema's type guides the parser, so text such as [] is read as the type this key
            // stores; alone it would not say what its elements are.
            KeyPtr schema_key(g_settings_schema_get_key(bound->schema, bound->key.c_str()));
            GError* raw = nullptr;
            VariantPtr value(g_variant_parse(g_settings_schema_key_get_value_type(schema_key.get()), text->c_str(),
                                             nullptr, nullptr, &raw));
            ErrorPtr error(raw);
            if (!value) {
                result = std::unexpected("GNOME proxy key " + key + ": cannot read the value " + *text + ": " +
                                         error->message);
                break;
            }
            // Takes the floating reference: the variant stays ours to release.
            g_variant_ref_sink(value.get());
            if (!g_settings_set_value(bound->settings, bound->key.c_str(), value.get())) {
                result = std::unexpected("GNOME proxy key " + key +
                                         " was refused (not writable, or a value outside the "
                                         "schema's range)");
                break;
            }
        }
        // What was written goes out whether or not a later key failed.
        g_settings_sync();
        return result;
    }

private:
    // The settings object and the key's name for "child.key", its type checked when given.
    std::expected<Bound, std::string> bind(std::string_view name, const GVariantType* type) {
        std::string_view child;
        std::string_view key = name;
        // Only the first dot splits: "http.host" gives child http and key host, while "mode"
        // leaves child empty, which finds the proxy schema's own node.
        if (auto dot = name.find('.'); dot != std::string_view::npos) {
            child = name.substr(0, dot);
            key = name.substr(dot + 1);
        }
        auto node = nodes.find(child);
        const std::string key_text(key);
        if (node == nodes.end() || !g_settings_schema_has_key(node->second.schema.get(), key_text.c_str())) {
            return std::unexpected("GNOME proxy settings have no key " + std::string(name));
        }
        if (type != nullptr) {
            KeyPtr schema_key(g_settings_schema_get_key(node->second.schema.get(), key_text.c_str()));
            if (!g_variant_type_equal(g_settings_schema_key_get_value_type(schema_key.get()), type)) {
                return std::unexpected("GNOME proxy key " + std::string(name) + " has an unexpected type");
            }
        }
        return Bound{node->second.settings.get(), node->second.schema.get(), key_text};
    }
};

}  // namespace

bool gnome_proxy_schema_installed() { return lookup_schema(std::string(kGnomeProxySchema)) != nullptr; }

// Schemas, bus and backend are checked in turn, and the settings objects are made only after all
// have passed, so a failure gives a message rather than a half-working object.
std::expected<std::unique_ptr<GnomeProxySettings>, std::string> open_gnome_proxy_settings() {
    auto proxy = std::make_unique<GSettingsProxy>();
    for (std::string_view child : {std::string_view{}, kChildren[0], kChildren[1], kChildren[2], kChildren[3]}) {
        std::string id(kGnomeProxySchema);
        if (!child.empty()) id += "." + std::string(child);
        // Looked up first: GSettings aborts the whole program on a schema it does not know.
        SchemaPtr schema = lookup_schema(id);
        if (!schema) {
            return std::unexpected("GNOME proxy settings are not available: the schema " + id +
                                   " is not installed (package gsettings-desktop-schemas)");
        }
        proxy->nodes.emplace(std::string(child), GSettingsProxy::Node{std::move(schema), nullptr});
    }

    // dconf takes writes over the session bus; without one they would vanish unseen.
    GError* raw = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    ErrorPtr error(raw);
    if (bus == nullptr) {
        return std::unexpected(std::string("GNOME proxy settings are not available: no session D-Bus: ") +
                               (error ? error->message : "unknown error"));
    }
    // The connection was needed only to show that a bus answers, so this reference is dropped at
    // once.
    g_object_unref(bus);

    GSettingsBackend* backend = g_settings_backend_get_default();
    const std::string backend_type = G_OBJECT_TYPE_NAME(backend);
    g_object_unref(backend);
    // GLib falls back to the memory backend when it finds no persistent one; writes there would
    // succeed and be gone with the process.
    if (backend_type == "GMemorySettingsBackend" || backend_type == "GNullSettingsBackend") {
        return std::unexpected("GNOME proxy settings are not available: GLib has no persistent settings backend (" +
                               backend_type + "; package dconf-gsettings-backend)");
    }
    // A null backend means the default one, which was just checked; a null path takes the one
    // fixed in the schema.
    for (auto& [child, node] : proxy->nodes)
        node.settings.reset(g_settings_new_full(node.schema.get(), nullptr, nullptr));
    return std::unique_ptr<GnomeProxySettings>(std::move(proxy));
}

}  // namespace velq::platform
