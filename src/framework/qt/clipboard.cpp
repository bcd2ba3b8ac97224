/*
 * Puts text on the desktop clipboard through Qt and reports whether a copy started outside the
 * program's windows can work, which depends on the display platform.
 */
#include "framework/qt/clipboard.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QString>

#include "framework/qt/internal.hpp"

namespace velq::shell {
namespace {

class DesktopClipboard final : public Clipboard {
public:
    std::expected<void, std::string> copy_text(const std::string& text) const override {
        // The clipboard needs a GUI application object; with a plain QCoreApplication, or none at
        // all, the cast gives null and the caller gets an error.
        if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
            return std::unexpected(std::string("no clipboard: the program shows no windows"));
        }
        QGuiApplication::clipboard()->setText(QString::fromStdString(text), QClipboard::Clipboard);
        return {};
    }
    bool copies_outside_input() const override { return !detail::on_wayland(); }
};

}  // namespace

std::shared_ptr<const Clipboard> desktop_clipboard() { return std::make_shared<DesktopClipboard>(); }

}  // namespace velq::shell
