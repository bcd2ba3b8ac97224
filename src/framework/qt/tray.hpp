#pragma once
// Tray icon and its menus as a model. The model is the truth: a Qt adapter mirrors it into the
// system tray when there is one, and tests drive it directly.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velq::shell {

// A decoded-once image: the file it came from and its encoded bytes.
struct Image {
    std::string path;
    std::string bytes;
    int width = 0;
    int height = 0;
};

// Reads and decodes an image file (PNG and the other formats Qt reads). The error names the
// reader's reason.
std::expected<Image, std::string> load_image(const std::filesystem::path& path);

enum class MenuKind { Item, Check, Separator, Submenu };

struct MenuEntry {
    MenuKind kind = MenuKind::Item;
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;             // Check only
    std::vector<MenuEntry> children;  // Submenu only

    static MenuEntry item(std::string id, std::string text, bool enabled = true);
    static MenuEntry check(std::string id, std::string text, bool checked, bool enabled = true);
    static MenuEntry separator();
    static MenuEntry submenu(std::string id, std::string text, std::vector<MenuEntry> children, bool enabled = true);

    bool operator==(const MenuEntry&) const = default;
};

struct TrayConfig {
    std::string id;
    std::string tooltip;
    Image icon;
    std::vector<MenuEntry> menu;
    bool menu_on_left_click = true;
};

// Safe from any thread. Each change is made under the model's lock and then announced to the
// observer (the Qt adapter), which applies it to the real tray on the main thread.
class TrayIcon {
public:
    using MenuHandler = std::function<void(const std::string& item_id)>;

    explicit TrayIcon(TrayConfig config);

    const std::string& id() const { return id_; }
    bool menu_on_left_click() const { return menu_on_left_click_; }

    std::string tooltip() const;
    void set_tooltip(std::string tooltip);
    Image icon() const;
    void set_icon(Image icon);

    // Snapshot of the whole menu.
    std::vector<MenuEntry> menu() const;
    // Among the top-level entries only.
    std::optional<MenuEntry> find_top(std::string_view id) const;
    // Among the direct entries of the submenu `submenu_id` (which is looked up anywhere).
    std::optional<MenuEntry> find_in(std::string_view submenu_id, std::string_view id) const;
    // Anywhere, depth first; the first match.
    std::optional<MenuEntry> find(std::string_view id) const;

    // By id, anywhere. Errors: no such entry, or an entry of the wrong kind.
    std::expected<void, std::string> set_text(std::string_view id, std::string text);
    std::expected<void, std::string> set_enabled(std::string_view id, bool enabled);
    std::expected<void, std::string> set_checked(std::string_view id, bool checked);
    std::expected<bool, std::string> is_checked(std::string_view id) const;

    // Appends to the top level (empty parent) or to a submenu.
    std::expected<void, std::string> append(std::string_view parent_id, MenuEntry entry);
    // Removes the first entry with that id (with its children).
    std::expected<void, std::string> remove(std::string_view id);
    // Replaces every entry of a submenu at once; the same entries again are no change.
    std::expected<void, std::string> set_children(std::string_view submenu_id, std::vector<MenuEntry> children);

    // A user's click on an entry: only an enabled item or check item reacts; a check item
    // flips its mark first. The handler runs on the calling thread, outside the lock.
    bool click(std::string_view id);
    void set_menu_handler(MenuHandler handler);

    // Called after every change, outside the lock, on the changing thread.
    void set_observer(std::function<void()> observer);
    // Grows with every change.
    std::uint64_t revision() const;

private:
    MenuEntry* locate(std::string_view id);
    // `fn` answers whether it changed the entry; only a change is counted and announced.
    std::expected<void, std::string> change(std::string_view id,
                                            const std::function<std::expected<bool, std::string>(MenuEntry&)>& fn);
    void changed();

    const std::string id_;
    const bool menu_on_left_click_;
    mutable std::mutex mutex_;
    std::string tooltip_;
    Image icon_;
    MenuEntry root_;
    std::uint64_t revision_ = 0;
    MenuHandler handler_;
    std::function<void()> observer_;
};

}  // namespace velq::shell
