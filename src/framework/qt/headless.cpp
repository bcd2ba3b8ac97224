/*
 * Runs an application's state with two worker threads in place of a GUI loop: one serves as the
 * main thread, the other runs event listeners. Closures posted to the app's MainThread go to the
 * first worker, or to Qt's loop after use_qt_event_loop.
 */
#include "framework/qt/headless.hpp"

#include <future>

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include "framework/qt/internal.hpp"

namespace velq::shell {

struct HeadlessApp::Impl {
    std::shared_ptr<Application::Impl> app = std::make_shared<Application::Impl>();
    detail::EventWorker main_queue;
};

HeadlessApp::HeadlessApp(AppConfig config, std::vector<std::string> args,
                         std::function<void(Application, RunEvent)> run_hook)
    : impl_(std::make_unique<Impl>()) {
    auto& app = *impl_->app;
    app.config = std::move(config);
    app.args = std::move(args);
    app.run_hook = std::move(run_hook);
    app.headless = true;
    app.events.start();
    // Started before attach_queue below, since thread_id() gives only a default id until then.
    impl_->main_queue.start();
    auto* queue = &impl_->main_queue;
    app.main->attach_queue(
        [queue](std::function<void()> fn) {
            queue->post(std::move(fn));
            return true;
        },
        queue->thread_id());
}

HeadlessApp::~HeadlessApp() {
    // Application handles can outlive this object, and the attached closure holds a raw pointer to
    // main_queue. Detaching first makes later posts drop their work.
    impl_->app->main->detach();
    impl_->main_queue.stop();
    impl_->app->events.stop();
}

Application HeadlessApp::app() const { return impl_->app->handle(); }

void HeadlessApp::use_qt_event_loop() {
    QCoreApplication* core = QCoreApplication::instance();
    std::thread::id loop_thread = std::this_thread::get_id();
    // A blocking queued call to the caller's own thread would deadlock, so only another thread
    // asks the loop for its id.
    if (QThread::currentThread() != core->thread()) {
        QMetaObject::invokeMethod(
            core, [&loop_thread] { loop_thread = std::this_thread::get_id(); }, Qt::BlockingQueuedConnection);
    }
    impl_->app->main->attach_queue(
        [core](std::function<void()> fn) {
            return QMetaObject::invokeMethod(core, std::move(fn), Qt::QueuedConnection);
        },
        loop_thread);
}

void HeadlessApp::drain() const {
    // Two rounds: listeners may queue main-thread work and the other way round.
    for (int round = 0; round < 2; ++round) {
        // A main task that emits an event whose listener posts main work is covered: round one
        // runs the first two, round two the third. Calling this from either worker would wait for
        // itself.
        std::promise<void> main_done, events_done;
        impl_->main_queue.post([&] { main_done.set_value(); });
        main_done.get_future().wait();
        impl_->app->events.post([&] { events_done.set_value(); });
        events_done.get_future().wait();
    }
}

std::optional<int> HeadlessApp::exit_code() const {
    int code = impl_->app->headless_exit_code.load();
    // The minimum int marks that no exit has happened, so 0 and negative codes remain usable.
    if (code == std::numeric_limits<int>::min()) return std::nullopt;
    return code;
}

}  // namespace velq::shell
