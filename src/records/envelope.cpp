/*
 * Reads the service's reply envelope for a fixed set of payload types, using one table per payload
 * type and passing "data" on to that payload's own JSON form.
 */
#include "records/envelope.hpp"

#include "framework/json/codec.hpp"

namespace velq::records {

template <class T>
const json::Record<DecodedEnvelope<T>>& json_record(json::Tag<DecodedEnvelope<T>>) {
    // Static, so each T has one table that outlives the call and can be returned by reference.
    // Both {"code":1,"info":"x","data":null} and [1,"x",null] give code 1, info "x" and no data;
    // [1,"x"] is refused.
    static constexpr json::Field<DecodedEnvelope<T>> kFields[] = {
        json::field<&DecodedEnvelope<T>::code>("code"),
        json::field<&DecodedEnvelope<T>::info>("info"),
        json::field<&DecodedEnvelope<T>::data>("data"),
    };
    // The payload may be null in the positional form but not left off.
    static constexpr json::Record<DecodedEnvelope<T>> kRecord{"DecodedEnvelope", kFields};
    return kRecord;
}

template <class T>
std::expected<DecodedEnvelope<T>, std::string> read_decoded_envelope(const json::Value& value) {
    return json::read_value<DecodedEnvelope<T>>(value);
}

// The template's body is visible in this file alone, so a new payload type needs a line here and
// its extern twin in the header, or callers fail to link.
template std::expected<DecodedEnvelope<UserInfo>, std::string> read_decoded_envelope(const json::Value&);
template std::expected<DecodedEnvelope<AnnouncementList>, std::string> read_decoded_envelope(const json::Value&);
template std::expected<DecodedEnvelope<OnlineMap>, std::string> read_decoded_envelope(const json::Value&);
template std::expected<DecodedEnvelope<PcAlert>, std::string> read_decoded_envelope(const json::Value&);
template std::expected<DecodedEnvelope<PcUpdate>, std::string> read_decoded_envelope(const json::Value&);

}  // namespace velq::records
