#include "clash/context/core_context.hpp"

#include <utility>

namespace velq::clash {

boost::asio::awaitable<FlowOutcome> CoreContext::disconnect() const {
    if (!hooks.disconnect) co_return FlowOutcome{};
    auto disconnecting = hooks.disconnect();
    co_return co_await std::move(disconnecting);
}

boost::asio::awaitable<FlowOutcome> CoreContext::reapply_saved_mode() const {
    if (!hooks.reapply_saved_mode) co_return FlowOutcome{};
    auto reapplying = hooks.reapply_saved_mode();
    co_return co_await std::move(reapplying);
}

void CoreContext::set_subscription_notice(std::optional<std::string> notice) const {
    if (subscription_notice != nullptr) subscription_notice->set(std::move(notice));
}

}  // namespace velq::clash
