// Compact JSON form of the eeg_cap_proto messages, as Python receives them: keys in field
// order, default fields left out, enumeration codes by their protobuf names.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "proto/schema/eeg_cap_proto.hpp"

namespace ze_zidev_ivo::proto {

// The only failure: an enumeration code without a name, anywhere in the message. The text
// already written is incomplete and must be discarded.
struct JsonFailure {
    std::string message;  // "Invalid variant 7"
    bool operator==(const JsonFailure&) const = default;
};

using JsonResult = base::Result<base::Unit, JsonFailure>;

struct JsonOptions {
    // Leaves out WpaConfig.password (for log records of requests); the wire form keeps it.
    bool omit_password = false;
};

// Text buffers start with room for this many bytes and grow as needed.
inline constexpr std::size_t JSON_BUFFER_CAPACITY = 128;

inline std::string json_buffer() {
    std::string out;
    out.reserve(JSON_BUFFER_CAPACITY);
    return out;
}

// Appends the message object.
template <Message T>
JsonResult write_json(std::string& out, const T& message, JsonOptions options = {});

// Appends {"<variant>":<message object>}: the shape of a parsed message tagged by direction
// ("App2Ble", "Ble2App", "App2Mcu", "Mcu2App").
template <Message T>
JsonResult write_json_variant(std::string& out, std::string_view variant, const T& message,
                              JsonOptions options = {});

inline JsonResult serialize_app_main(std::string& out, const eeg_cap_proto::AppMain& message) {
    return write_json(out, message);
}
// Log records of requests pass omit_password, so they never show a Wi-Fi password.
inline JsonResult serialize_app_ble(std::string& out, const eeg_cap_proto::AppBle& message,
                                    JsonOptions options = {}) {
    return write_json(out, message, options);
}
inline JsonResult serialize_eeg_config(std::string& out, const eeg_cap_proto::EegConfig& message) {
    return write_json(out, message);
}

// JSON string and base64 forms, shared with other writers.
void append_json_string(std::string& out, std::string_view text);
void append_base64(std::string& out, std::span<const std::uint8_t> bytes);

#define ZE_PROTO_DECLARE_JSON(T)                                                              \
    extern template JsonResult write_json(std::string&, const eeg_cap_proto::T&, JsonOptions); \
    extern template JsonResult write_json_variant(std::string&, std::string_view,             \
                                                  const eeg_cap_proto::T&, JsonOptions);
ZE_EEG_CAP_PROTO_MESSAGES(ZE_PROTO_DECLARE_JSON)
#undef ZE_PROTO_DECLARE_JSON

}  // namespace ze_zidev_ivo::proto
