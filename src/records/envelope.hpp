#pragma once
// The decoded reply of the account service: {code, info, data}.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "framework/json/fwd.hpp"
#include "records/account.hpp"

namespace velq::records {

template <class T>
struct DecodedEnvelope {
    std::uint32_t code = 0;
    std::string info;
    std::optional<T> data;  // absent or null reads as empty
};

// Reads the envelope (object or exactly three-element array) from a parsed reply value. A
// present, non-null payload must fit T whatever the code is. Instances: UserInfo,
// AnnouncementList, OnlineMap, PcAlert, PcUpdate.
template <class T>
std::expected<DecodedEnvelope<T>, std::string> read_decoded_envelope(const json::Value& value);

extern template std::expected<DecodedEnvelope<UserInfo>, std::string> read_decoded_envelope(const json::Value&);
extern template std::expected<DecodedEnvelope<AnnouncementList>, std::string> read_decoded_envelope(const json::Value&);
extern template std::expected<DecodedEnvelope<OnlineMap>, std::string> read_decoded_envelope(const json::Value&);
extern template std::expected<DecodedEnvelope<PcAlert>, std::string> read_decoded_envelope(const json::Value&);
extern template std::expected<DecodedEnvelope<PcUpdate>, std::string> read_decoded_envelope(const json::Value&);

}  // namespace velq::records
