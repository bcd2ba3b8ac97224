#pragma once
// The windows whose widget and page run in this process, on the web engine. Only what links the
// web engine (framework/qt/web) has an implementation: a program without one runs every window
// in a process of its own (window_host.hpp) and never loads the engine.
//
// Threads: main thread only.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <QIcon>
#include <QObject>
#include <QString>
#include <QWidget>

#include "framework/qt/app.hpp"
#include "framework/qt/assets.hpp"

namespace velq::shell::detail {

class LocalWindows {
public:
    virtual ~LocalWindows() = default;
    // Before the toolkit's application exists: what the engine must know first (its schemes).
    virtual void before_application() = 0;
    // Where pages keep their storage, and what the app scheme serves; before the first window.
    virtual void prepare(std::filesystem::path data_dir, std::shared_ptr<const AssetSource> assets,
                         std::string content_policy) = 0;
    // A configured window and its page; the main window gets the command channel. The first
    // window starts the engine. Fails for a label already taken.
    virtual std::expected<void, std::string> open(const std::shared_ptr<Application::Impl>& app,
                                                  const WindowConfig& config, const QIcon& window_icon,
                                                  QObject* context) = 0;
    virtual std::expected<Window, std::string> build_web_window(const std::shared_ptr<Application::Impl>& app,
                                                                const WebWindowConfig& config) = 0;
    // An application event to the main window's page; false when the page does not listen to it.
    virtual bool deliver(const QString& name, const QString& payload) = 0;
    // See Window::present.
    virtual void present(QWidget& widget, const std::string& activation_token) = 0;
    virtual std::expected<void, std::string> set_cookie(QWidget& widget, const WebCookie& cookie) = 0;
    virtual std::expected<void, std::string> load_url(QWidget& widget, std::string_view url) = 0;
    // Once the windows are gone: the engine's profiles and channels.
    virtual void close() = 0;
};

}  // namespace velq::shell::detail
