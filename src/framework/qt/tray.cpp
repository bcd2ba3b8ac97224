/*
 * Keeps a tray menu as a tree of entries under a hidden root, guarded by one mutex together with
 * the tooltip, icon, callbacks and a revision counter. Readers return copies, so no pointer into
 * the tree leaves the lock. Writers edit under the lock, raise the revision, release the lock and
 * then call changed(), which runs the observer. Edits to an entry's own fields share change(),
 * while append and remove follow the same steps themselves. A click also calls the menu handler,
 * after the observer.
 */
#include "framework/qt/tray.hpp"

#include <algorithm>
#include <utility>

namespace velq::shell {
namespace {

// Searches in pre-order: an entry is tested before its children, and a submenu's children before
// its next sibling. With [submenu "a" [item "x"], item "x"], the "x" inside "a" is found. The
// parent itself is not tested, so the root is never a result. The pointer is good only while the
// lock is held and no child list on its path changes.
const MenuEntry* find_const(const MenuEntry& parent, std::string_view id) {
    for (const auto& child : parent.children) {
        if (child.kind != MenuKind::Separator && child.id == id) return &child;
        if (child.kind == MenuKind::Submenu) {
            if (const MenuEntry* found = find_const(child, id)) return found;
        }
    }
    return nullptr;
}

// Walks in the same order as find_const, so with duplicate ids it removes the very entry a lookup
// would have returned.
bool remove_from(MenuEntry& parent, std::string_view id) {
    auto& children = parent.children;
    for (auto it = children.begin(); it != children.end(); ++it) {
        if (it->kind != MenuKind::Separator && it->id == id) {
            children.erase(it);
            // The erase invalidates the iterator, so the walk must end here.
            return true;
        }
        if (it->kind == MenuKind::Submenu && remove_from(*it, id)) return true;
    }
    return false;
}

std::string missing(std::string_view id) { return "menu entry '" + std::string(id) + "' not found"; }

std::string wrong_kind(std::string_view id, std::string_view what) {
    return "menu entry '" + std::string(id) + "' is not " + std::string(what);
}

}  // namespace

MenuEntry MenuEntry::item(std::string id, std::string text, bool enabled) {
    return MenuEntry{MenuKind::Item, std::move(id), std::move(text), enabled, false, {}};
}

MenuEntry MenuEntry::check(std::string id, std::string text, bool checked, bool enabled) {
    return MenuEntry{MenuKind::Check, std::move(id), std::move(text), enabled, checked, {}};
}

// A separator has no id, and lookups skip it by kind, so a search for an empty id cannot land on
// one.
MenuEntry MenuEntry::separator() { return MenuEntry{MenuKind::Separator, {}, {}, true, false, {}}; }

MenuEntry MenuEntry::submenu(std::string id, std::string text, std::vector<MenuEntry> children, bool enabled) {
    return MenuEntry{MenuKind::Submenu, std::move(id), std::move(text), enabled, false, std::move(children)};
}

TrayIcon::TrayIcon(TrayConfig config)
    : id_(std::move(config.id)),
      menu_on_left_click_(config.menu_on_left_click),
      tooltip_(std::move(config.tooltip)),
      icon_(std::move(config.icon)) {
    // The root is a submenu so that append's kind check accepts it like any other parent.
    root_.kind = MenuKind::Submenu;
    root_.children = std::move(config.menu);
}

std::string TrayIcon::tooltip() const {
    std::lock_guard lock(mutex_);
    return tooltip_;
}

void TrayIcon::set_tooltip(std::string tooltip) {
    {
        std::lock_guard lock(mutex_);
        tooltip_ = std::move(tooltip);
        ++revision_;
    }
    // Called after the inner block ends: changed() takes the same mutex, which is not recursive,
    // and would deadlock if it were still held.
    changed();
}

Image TrayIcon::icon() const {
    std::lock_guard lock(mutex_);
    return icon_;
}

void TrayIcon::set_icon(Image icon) {
    {
        std::lock_guard lock(mutex_);
        icon_ = std::move(icon);
        ++revision_;
    }
    changed();
}

std::vector<MenuEntry> TrayIcon::menu() const {
    std::lock_guard lock(mutex_);
    return root_.children;
}

std::optional<MenuEntry> TrayIcon::find_top(std::string_view id) const {
    std::lock_guard lock(mutex_);
    for (const auto& child : root_.children) {
        if (child.kind != MenuKind::Separator && child.id == id) return child;
    }
    return std::nullopt;
}

std::optional<MenuEntry> TrayIcon::find_in(std::string_view submenu_id, std::string_view id) const {
    std::lock_guard lock(mutex_);
    const MenuEntry* submenu = find_const(root_, submenu_id);
    // The first entry with submenu_id decides: if it is not a submenu the answer is nullopt, even
    // when a submenu further on has the same id.
    if (submenu == nullptr || submenu->kind != MenuKind::Submenu) return std::nullopt;
    for (const auto& child : submenu->children) {
        if (child.kind != MenuKind::Separator && child.id == id) return child;
    }
    return std::nullopt;
}

std::optional<MenuEntry> TrayIcon::find(std::string_view id) const {
    std::lock_guard lock(mutex_);
    if (const MenuEntry* found = find_const(root_, id)) return *found;
    return std::nullopt;
}

// Casting const away is sound because root_ is not a const object. The caller must hold mutex_ for
// as long as it uses the pointer.
MenuEntry* TrayIcon::locate(std::string_view id) { return const_cast<MenuEntry*>(find_const(root_, id)); }

// Runs one edit with three outcomes: an error from fn is passed on, false ends quietly as success,
// and true raises the revision and notifies. fn runs with the mutex held, so it must not call the
// public methods that lock, and it must not alter the entry before returning an error or false,
// since nobody would be told.
std::expected<void, std::string> TrayIcon::change(
    std::string_view id, const std::function<std::expected<bool, std::string>(MenuEntry&)>& fn) {
    {
        std::lock_guard lock(mutex_);
        MenuEntry* entry = locate(id);
        if (entry == nullptr) return std::unexpected(missing(id));
        auto result = fn(*entry);
        if (!result) return std::unexpected(std::move(result.error()));
        if (!*result) return {};
        ++revision_;
    }
    changed();
    return {};
}

std::expected<void, std::string> TrayIcon::set_text(std::string_view id, std::string text) {
    return change(id, [&](MenuEntry& e) -> std::expected<bool, std::string> {
        // Counts as a change even when the text is the same; of the edits made through change(),
        // only set_children compares first.
        e.text = std::move(text);
        return true;
    });
}

std::expected<void, std::string> TrayIcon::set_enabled(std::string_view id, bool enabled) {
    return change(id, [&](MenuEntry& e) -> std::expected<bool, std::string> {
        e.enabled = enabled;
        return true;
    });
}

std::expected<void, std::string> TrayIcon::set_checked(std::string_view id, bool checked) {
    return change(id, [&](MenuEntry& e) -> std::expected<bool, std::string> {
        // The kind is checked before the write, so a refused call leaves the entry untouched.
        if (e.kind != MenuKind::Check) return std::unexpected(wrong_kind(e.id, "a check item"));
        e.checked = checked;
        return true;
    });
}

std::expected<bool, std::string> TrayIcon::is_checked(std::string_view id) const {
    std::lock_guard lock(mutex_);
    const MenuEntry* entry = find_const(root_, id);
    if (entry == nullptr) return std::unexpected(missing(id));
    if (entry->kind != MenuKind::Check) return std::unexpected(wrong_kind(id, "a check item"));
    return entry->checked;
}

std::expected<void, std::string> TrayIcon::append(std::string_view parent_id, MenuEntry entry) {
    {
        std::lock_guard lock(mutex_);
        // An empty parent_id means the root, so an entry whose own id is empty cannot be addressed
        // as a parent.
        MenuEntry* parent = parent_id.empty() ? &root_ : locate(parent_id);
        if (parent == nullptr) return std::unexpected(missing(parent_id));
        if (parent->kind != MenuKind::Submenu) return std::unexpected(wrong_kind(parent_id, "a submenu"));
        // Ids are not checked for duplicates; lookups by id reach whichever entry comes first in
        // the walk.
        parent->children.push_back(std::move(entry));
        ++revision_;
    }
    changed();
    return {};
}

std::expected<void, std::string> TrayIcon::remove(std::string_view id) {
    {
        std::lock_guard lock(mutex_);
        if (!remove_from(root_, id)) return std::unexpected(missing(id));
        ++revision_;
    }
    changed();
    return {};
}

std::expected<void, std::string> TrayIcon::set_children(std::string_view submenu_id, std::vector<MenuEntry> children) {
    return change(submenu_id, [&](MenuEntry& e) -> std::expected<bool, std::string> {
        if (e.kind != MenuKind::Submenu) return std::unexpected(wrong_kind(e.id, "a submenu"));
        // The node list is set again every minute and after each mode change, mostly as it was:
        // an unchanged list is not announced, so the menu is not walked again for nothing.
        if (e.children == children) return false;
        // Moved only after the comparison, which is deep: a different text or mark in a nested
        // entry is enough to count as a change.
        e.children = std::move(children);
        return true;
    });
}

bool TrayIcon::click(std::string_view id) {
    // The handler and the id are copied out under the lock, because the entry may be removed by
    // another thread, or by the observer, before the handler runs.
    MenuHandler handler;
    std::string clicked;
    {
        std::lock_guard lock(mutex_);
        MenuEntry* entry = locate(id);
        if (entry == nullptr || !entry->enabled) return false;
        if (entry->kind != MenuKind::Item && entry->kind != MenuKind::Check) return false;
        if (entry->kind == MenuKind::Check) {
            // The mark flips before the handler is called, so a handler that asks is_checked after
            // a click on an unchecked entry reads true.
            entry->checked = !entry->checked;
            ++revision_;
        }
        handler = handler_;
        clicked = entry->id;
    }
    changed();
    if (handler) handler(clicked);
    return true;
}

void TrayIcon::set_menu_handler(MenuHandler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void TrayIcon::set_observer(std::function<void()> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

std::uint64_t TrayIcon::revision() const {
    std::lock_guard lock(mutex_);
    return revision_;
}

void TrayIcon::changed() {
    std::function<void()> observer;
    {
        std::lock_guard lock(mutex_);
        // The copy lets the observer run unlocked, so it may read the model or replace itself. A
        // call already under way can still reach the previous observer after set_observer returns.
        observer = observer_;
    }
    if (observer) observer();
}

}  // namespace velq::shell
