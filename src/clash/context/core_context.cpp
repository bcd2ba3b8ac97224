/*
 * Passes a flow's call on to the seam that does the work, handing over the context itself so the
 * implementation has its paths, ports and flags. Asio awaitables start suspended, so a missing
 * seam makes connect, disconnect and reapply_saved_mode throw when they are awaited, not when they
 * are called; the plain calls that need a seam throw at once.
 */
#include "clash/context/core_context.hpp"

#include <stdexcept>
#include <utility>

namespace velq::clash {

namespace {

template <class T>
const T& required(const std::shared_ptr<T>& seam, const char* name) {
    if (!seam) throw std::logic_error(std::string("core context without its ") + name + " seam");
    return *seam;
}

}  // namespace

std::optional<std::string> CoreContext::subscription_reason() const {
    return required(seams, "core").subscription_reason(*this);
}

boost::asio::awaitable<FlowOutcome> CoreContext::connect() const {
    auto connecting = required(seams, "core").connect(*this);
    co_return co_await std::move(connecting);
}

boost::asio::awaitable<FlowOutcome> CoreContext::disconnect() const {
    auto disconnecting = required(seams, "core").disconnect(*this);
    co_return co_await std::move(disconnecting);
}

boost::asio::awaitable<FlowOutcome> CoreContext::reapply_saved_mode() const {
    auto reapplying = required(seams, "core").reapply_saved_mode(*this);
    co_return co_await std::move(reapplying);
}

void CoreContext::show_connection_in_tray() const { required(tray, "tray").show_connection(app); }

// The answer shares ownership, so the switch stays alive while a job holds it, even after the
// context is gone.
std::shared_ptr<proxy::SystemProxySwitch> CoreContext::proxy_switch() const {
    if (!system_proxy) throw std::logic_error("core context without its system-proxy switch seam");
    return system_proxy;
}

// Unlike a missing seam, a missing notice slot is tolerated: the call then does nothing.
void CoreContext::set_subscription_notice(std::optional<std::string> notice) const {
    if (subscription_notice != nullptr) subscription_notice->set(std::move(notice));
}

}  // namespace velq::clash
