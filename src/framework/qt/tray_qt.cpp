/*
 * Loads icon files and mirrors a TrayIcon model into a QSystemTrayIcon with its QMenu. A model
 * change on any thread sets a shared flag and posts one sync to the main thread. The sync reads
 * copies of the tooltip, icon and menu and touches only the Qt objects that differ. The menu is
 * rebuilt when its kinds, ids or nesting change; otherwise its existing actions are updated in
 * place. Clicks travel the other way: an action calls the model's click(), and the resulting
 * change comes back through the observer.
 */
#include <QAction>
#include <QBuffer>
#include <QCursor>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QImageReader>
#include <QPixmap>

#include "framework/qt/internal.hpp"

namespace velq::shell {

namespace {

// Decodes by the file name's suffix first: a reader left to guess, or told a format with
// auto-detection on, loads every image-format plugin to ask it about the bytes, which costs
// more than the icon. Bytes that are not what the suffix says are left to the reader to
// recognise.
std::expected<QImage, std::string> decode(QByteArray bytes, const std::string& path) {
    // A file named "Tray.PNG" gives "png"; with no suffix the first attempt is skipped and the
    // bytes alone decide.
    const QByteArray suffix = QFileInfo(QString::fromStdString(path)).suffix().toLower().toLatin1();
    QBuffer buffer(&bytes);
    if (!suffix.isEmpty()) {
        QImageReader reader(&buffer, suffix);
        reader.setAutoDetectImageFormat(false);
        QImage image = reader.read();
        if (!image.isNull()) return image;
        // The failed reader may have consumed part of the buffer, so the second one needs it
        // rewound.
        buffer.seek(0);
    }
    QImageReader reader(&buffer);
    QImage image = reader.read();
    if (image.isNull()) return std::unexpected(reader.errorString().toStdString());
    return image;
}

}  // namespace

// Decodes the file to prove it readable and to learn its size, but keeps the encoded bytes; the
// adapter decodes them again when it sets the icon. Open, read and decode failures each return
// Qt's own error text.
std::expected<Image, std::string> load_image(const std::filesystem::path& path) {
    QFile file(QString::fromStdU16String(path.u16string()));
    if (!file.open(QIODevice::ReadOnly)) return std::unexpected(file.errorString().toStdString());
    QByteArray bytes = file.readAll();
    // readAll reports no failure by itself: a broken read just gives fewer bytes, so the file's
    // error state is asked.
    if (file.error() != QFileDevice::NoError) return std::unexpected(file.errorString().toStdString());
    auto image = decode(bytes, path.string());
    if (!image) return std::unexpected(image.error());
    return Image{path.string(), bytes.toStdString(), image->width(), image->height()};
}

namespace detail {
namespace {

// The menu's structure (kinds and ids in order); when it is unchanged only properties are set.
void describe_shape(const std::vector<MenuEntry>& entries, std::string& out) {
    for (const auto& e : entries) {
        // The kind becomes a digit and the id ends with a separator byte: item "open" then a
        // separator give "0open", \x1f, "2", \x1f. Braces mark nesting, so moving an entry into a
        // submenu changes the shape although the ids keep their order. Text, enabled and checked
        // are left out because apply can set them on an existing action.
        out += static_cast<char>('0' + static_cast<int>(e.kind));
        out += e.id;
        out += '\x1f';
        if (e.kind == MenuKind::Submenu) {
            out += '{';
            describe_shape(e.children, out);
            out += '}';
        }
    }
}

// Each property is compared first, so an unchanged action emits no change signal and the host's
// menu is not refreshed for it.
void apply(QAction* action, const MenuEntry& e) {
    const QString text = QString::fromStdString(e.text);
    if (action->text() != text) action->setText(text);
    if (action->isEnabled() != e.enabled) action->setEnabled(e.enabled);
    if (e.kind == MenuKind::Check && action->isChecked() != e.checked) action->setChecked(e.checked);
}

}  // namespace

TrayAdapter::TrayAdapter(std::shared_ptr<TrayIcon> model, std::shared_ptr<MainThread> main, bool status_notifier,
                         std::function<void(TrayActivation)> on_activate, QObject* parent)
    : QObject(parent),
      model_(std::move(model)),
      main_(std::move(main)),
      on_activate_(std::move(on_activate)),
      pending_(std::make_shared<std::atomic<bool>>(false)) {
    // The icon is a child of this object, but the menu is held separately because setContextMenu
    // does not take ownership.
    icon_ = new QSystemTrayIcon(this);
    menu_ = std::make_unique<QMenu>();
    icon_->setContextMenu(menu_.get());
    const bool left_click = model_->menu_on_left_click();
    // Wayland tells no program where the pointer is, nor lets one place a menu of its own
    // outside its windows: there the host's menu (the exported DBusMenu) is the only one.
    const bool can_pop = !on_wayland();
    QObject::connect(icon_, &QSystemTrayIcon::activated, this,
                     [this, left_click, can_pop, status_notifier](QSystemTrayIcon::ActivationReason reason) {
                         switch (reason) {
                             case QSystemTrayIcon::Trigger:
                                 // With a status notifier and a callback, the callback gets the
                                 // click even if the menu is set to open on left click. Otherwise
                                 // the menu pops up, provided the platform allows it.
                                 if (status_notifier && on_activate_) {
                                     on_activate_(TrayActivation::Primary);
                                 } else if (left_click && can_pop) {
                                     menu_->popup(QCursor::pos());
                                 }
                                 break;
                             case QSystemTrayIcon::Context:
                                 // An X11 tray opens the menu by itself on a right click.
                                 if (!status_notifier) break;
                                 // Where the menu cannot be placed at the pointer, the request is
                                 // handed to the callback.
                                 if (can_pop) {
                                     menu_->popup(QCursor::pos());
                                 } else if (on_activate_) {
                                     on_activate_(TrayActivation::Context);
                                 }
                                 break;
                             case QSystemTrayIcon::MiddleClick:
                                 if (on_activate_) on_activate_(TrayActivation::Secondary);
                                 break;
                             default: break;
                         }
                     });

    // Changes from any thread are coalesced into one sync on the main thread.
    QPointer<TrayAdapter> self(this);
    std::weak_ptr<MainThread> weak_main = main_;
    auto pending = pending_;
    // The observer can run on any thread and outlive this object, so it captures a QPointer, a
    // weak pointer and the shared flag instead of this. The QPointer is tested only inside the
    // posted task, on the main thread.
    model_->set_observer([self, weak_main, pending] {
        // If the flag was already set, a sync is queued that will read the newest state: three
        // quick changes before it runs cost one sync.
        if (pending->exchange(true)) return;
        if (auto main = weak_main.lock()) {
            main->post([self, pending] {
                // Cleared before the sync reads the model, so a change made during the sync posts
                // another one. Cleared afterwards, that change could be lost.
                pending->store(false);
                if (self) self->sync();
            });
        }
    });
    // The first sync comes after the observer is set, so no change falls between them, and before
    // show(), so the icon appears complete.
    sync();
    icon_->show();
}

void TrayAdapter::sync() {
    const std::string tooltip = model_->tooltip();
    if (icon_->toolTip().toStdString() != tooltip) icon_->setToolTip(QString::fromStdString(tooltip));

    Image image = model_->icon();
    if (image.path != icon_path_ || image.bytes.size() != icon_size_) {
        auto decoded = decode(QByteArray::fromStdString(image.bytes), image.path);
        // Bytes that do not decode give an empty icon. The path and size are recorded even then,
        // so later syncs do not retry the same image.
        icon_->setIcon(decoded ? QIcon(QPixmap::fromImage(*decoded)) : QIcon());
        icon_path_ = image.path;
        icon_size_ = image.bytes.size();
    }

    const auto entries = model_->menu();
    std::string shape;
    describe_shape(entries, shape);
    if (shape != shape_) {
        menu_->clear();
        // clear() deletes the actions the menu owns, so the pointers to them must go at the same
        // time.
        actions_.clear();
        rebuild(menu_.get(), entries);
        shape_ = std::move(shape);
    } else {
        update(entries);
    }
}

void TrayAdapter::rebuild(QMenu* menu, const std::vector<MenuEntry>& entries) {
    for (const auto& e : entries) {
        QAction* action = nullptr;
        switch (e.kind) {
            // A separator has no properties to set and no id to look up, so it skips the steps
            // after the switch.
            case MenuKind::Separator: menu->addSeparator(); continue;
            case MenuKind::Submenu: {
                QMenu* sub = menu->addMenu(QString::fromStdString(e.text));
                action = sub->menuAction();
                rebuild(sub, e.children);
                break;
            }
            case MenuKind::Item:
            case MenuKind::Check: {
                action = menu->addAction(QString::fromStdString(e.text));
                action->setCheckable(e.kind == MenuKind::Check);
                // The weak pointer keeps the connection from extending the model's life.
                std::weak_ptr<TrayIcon> weak = model_;
                std::string id = e.id;
                // triggered fires on a user's activation but not on setChecked, so marks set by a
                // sync do not come back as clicks. Qt has already flipped a check action by now;
                // the model flips its own mark, and the next sync finds the two equal.
                QObject::connect(action, &QAction::triggered, this, [weak, id] {
                    if (auto model = weak.lock()) model->click(id);
                });
                break;
            }
        }
        apply(action, e);
        if (!e.id.empty()) actions_.try_emplace(e.id, action);
    }
}

// Relies on the shape being unchanged, so the ids in the new entries are those the last rebuild
// stored. Submenus are entered after their own title action is updated.
void TrayAdapter::update(const std::vector<MenuEntry>& entries) {
    for (const auto& e : entries) {
        if (e.kind == MenuKind::Separator) continue;
        if (auto it = actions_.find(e.id); it != actions_.end()) apply(it->second, e);
        if (e.kind == MenuKind::Submenu) update(e.children);
    }
}

}  // namespace detail
}  // namespace velq::shell
