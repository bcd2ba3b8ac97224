// Power status straight from GetSystemPowerStatus; sleep and wake from the power broadcast to a
// hidden top-level window of the watch's own thread (a message-only window hears no broadcast).

#include "platform/power.hpp"

#include <future>
#include <string>
#include <thread>

#include <windows.h>

#include "platform/windows/win_text.hpp"

namespace velq::platform {

// The fields are copied unconverted, because Windows uses the same markers for unknown: 255 in the
// byte fields and 0xFFFFFFFF in the times.
std::expected<RawPowerStatus, std::string> read_system_power_status() {
    SYSTEM_POWER_STATUS status{};
    if (!GetSystemPowerStatus(&status)) return std::unexpected(win::os_error_text(GetLastError()));
    RawPowerStatus raw;
    raw.ac_line_status = status.ACLineStatus;
    raw.battery_flag = status.BatteryFlag;
    raw.battery_life_percent = status.BatteryLifePercent;
    raw.battery_life_time = status.BatteryLifeTime;
    raw.battery_full_life_time = status.BatteryFullLifeTime;
    return raw;
}

namespace {

constexpr const wchar_t* kWindowClass = L"VelquarrineSleepWatch";

// The window and its message loop live on the watch's thread, and the handler is called there. The
// owner's thread only starts the watch, keeps the window handle and asks for the end.
class BroadcastSleepWatch final : public SleepWatch {
public:
    explicit BroadcastSleepWatch(SleepHandler handler) : handler_(std::move(handler)) {}

    // Only the thread that created a window may destroy it, so the close is posted: WM_CLOSE
    // destroys the window, WM_DESTROY posts the quit message, the loop ends and the join returns.
    // The handler must not destroy its own watch, as the thread would then join itself.
    ~BroadcastSleepWatch() override {
        if (window_ != nullptr) PostMessageW(window_, WM_CLOSE, 0, 0);
        if (thread_.joinable()) thread_.join();
    }

    // Blocks until the thread reports its window or an error, so success means the window already
    // exists to receive broadcasts. The promise lives on this stack and is lent to the thread by
    // reference.
    std::expected<void, std::string> start() {
        std::promise<std::expected<HWND, std::string>> created;
        auto answer = created.get_future();
        thread_ = std::thread([this, &created] { run(created); });
        auto window = answer.get();
        if (!window) {
            // The thread ends by itself after an error; joined here, it leaves the destructor
            // nothing to do.
            thread_.join();
            return std::unexpected("power broadcast: " + window.error());
        }
        window_ = *window;
        return {};
    }

private:
    // Registers, creates and pumps on one thread, because a window's messages are delivered to the
    // thread that created it.
    void run(std::promise<std::expected<HWND, std::string>>& created) {
        const HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof window_class;
        window_class.lpfnWndProc = &BroadcastSleepWatch::procedure;
        window_class.hInstance = instance;
        window_class.lpszClassName = kWindowClass;
        // A second watch finds the class registered already.
        if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            created.set_value(std::unexpected(win::os_error_text(GetLastError())));
            return;
        }
        // Without WS_VISIBLE the window stays hidden, and with no parent it is top-level. The last
        // argument reaches the procedure in WM_NCCREATE.
        HWND window = CreateWindowExW(0, kWindowClass, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, instance,
                                      this);
        if (window == nullptr) {
            created.set_value(std::unexpected(win::os_error_text(GetLastError())));
            return;
        }
        created.set_value(window);
        MSG message;
        // GetMessageW gives 0 for the quit message and -1 for an error; both end the loop.
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }

    // Static because Windows calls it without an object. WM_NCCREATE stores the watch in the
    // window's user data; messages arriving before that find null there and get default handling.
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
        if (message == WM_NCCREATE) {
            const auto* create = reinterpret_cast<const CREATESTRUCTW*>(l);
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<BroadcastSleepWatch*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        switch (message) {
            case WM_POWERBROADCAST:
                // The automatic resume comes after every wake; the other resume only after input.
                if (self != nullptr && w == PBT_APMSUSPEND) self->handler_(true);
                if (self != nullptr && w == PBT_APMRESUMEAUTOMATIC) self->handler_(false);
                // Other power events, such as a battery change, are acknowledged without calling
                // the handler.
                return TRUE;
            case WM_CLOSE: DestroyWindow(window); return 0;
            case WM_DESTROY: PostQuitMessage(0); return 0;
            default: return DefWindowProcW(window, message, w, l);
        }
    }

    SleepHandler handler_;
    HWND window_ = nullptr;
    std::thread thread_;
};

}  // namespace

// If starting fails, the half-built watch is destroyed on return, with neither window nor running
// thread left to end.
std::expected<std::unique_ptr<SleepWatch>, std::string> watch_sleep(SleepHandler handler) {
    auto watch = std::make_unique<BroadcastSleepWatch>(std::move(handler));
    if (auto started = watch->start(); !started) return std::unexpected(std::move(started.error()));
    return watch;
}

}  // namespace velq::platform
