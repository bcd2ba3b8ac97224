/*
 * Turns account requests into JSON answers for the commands. The fetches differ only in path,
 * record type and writer, and share one template that does the request, the error text and the
 * conversion; the signed-in user's record is read from local state instead.
 */
#include "commands/account.hpp"

#include <fmt/format.h>

#include "api_client/replies.hpp"

namespace velq::commands {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// The arguments are taken by value because the body first runs when awaited, after the caller's
// temporaries are gone. The reply is decoded into T, and write's JSON text is parsed back into a
// value, so the answer holds what the writer puts out, not the raw reply.
template <class T, class Write>
asio::awaitable<AccountAnswer> fetch(api_client::ApiClient api, std::string path, Write write) {
    auto getting = api_client::api_get_envelope<T>(std::move(api), std::move(path));
    auto record = co_await std::move(getting);
    if (!record) co_return std::unexpected(api_client::format_api_error(record.error()));
    co_return json::parse(write(*record));
}

}  // namespace

asio::awaitable<AccountAnswer> fetch_pc_update(api_client::ApiClient api, std::uint32_t cur_version) {
    return fetch<records::PcUpdate>(std::move(api), fmt::format("pc-update?curVersion={}", cur_version),
                                    records::pc_update_to_json);
}

asio::awaitable<AccountAnswer> fetch_pc_alert(api_client::ApiClient api) {
    return fetch<records::PcAlert>(std::move(api), "pc-alert", records::pc_alert_to_json);
}

asio::awaitable<AccountAnswer> fetch_anno(api_client::ApiClient api) {
    return fetch<records::AnnouncementList>(std::move(api), "anno", records::announcement_list_to_json);
}

asio::awaitable<AccountAnswer> fetch_online(api_client::ApiClient api) {
    return fetch<records::OnlineMap>(std::move(api), "online", records::online_map_to_json);
}

json me(auth::AuthState& auth) {
    auto user = auth.user_snapshot();
    if (!user) return json();
    return json::parse(records::user_info_to_json(*user));
}

}  // namespace velq::commands
