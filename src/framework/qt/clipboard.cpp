#include "framework/qt/clipboard.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QString>

namespace velq::shell {
namespace {

class DesktopClipboard final : public Clipboard {
public:
    std::expected<void, std::string> copy_text(const std::string& text) const override {
        if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
            return std::unexpected(std::string("no clipboard: the program shows no windows"));
        }
        QGuiApplication::clipboard()->setText(QString::fromStdString(text), QClipboard::Clipboard);
        return {};
    }
};

}  // namespace

std::shared_ptr<const Clipboard> desktop_clipboard() { return std::make_shared<DesktopClipboard>(); }

}  // namespace velq::shell
