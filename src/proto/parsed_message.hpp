// A decoded EEG-cap payload tagged by direction (source -> destination), and the decoding of a
// payload into one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "base/result.hpp"
#include "proto/schema/codec.hpp"
#include "proto/schema/eeg_cap_proto.hpp"
#include "proto/schema/json.hpp"
#include "proto/schema/log_text.hpp"
#include "proto/proto_error.hpp"

namespace ze_zidev_ivo::proto {

enum class Direction : std::uint8_t { App2Ble, Ble2App, App2Mcu, Mcu2App };

struct ParsedMessage {
    // Index order is Direction order: AppBle, BleApp, AppMain, MainApp.
    std::variant<eeg_cap_proto::AppBle, eeg_cap_proto::BleApp, eeg_cap_proto::AppMain,
                 eeg_cap_proto::MainApp>
        message;

    Direction direction() const noexcept { return static_cast<Direction>(message.index()); }
    // "App2Ble", "Ble2App", "App2Mcu" or "Mcu2App": the log text and JSON key.
    std::string_view variant_name() const noexcept;
};

std::string_view direction_name(Direction d) noexcept;

// Mcu2App(MainApp { msg_id: 5, .. }).
void append_log_text(std::string& out, const ParsedMessage& message);

// Appends the JSON form, {"<variant>":<message object>}, e.g. {"Mcu2App":{"msgId":5}}: the text
// the msg_resp callback receives and a message stream wraps.
JsonResult serialize_parsed_message(std::string& out, const ParsedMessage& message);

// Decodes a payload as the top-level type T (one of the four of ParsedMessage) into `out`, which
// then holds that variant; on failure emits the "Decoding error for type" record and returns
// DecodingError. With ByteFields::View the payload must outlive `out`.
template <typename T>
std::optional<ProtoError> decode_payload_into(ParsedMessage& out, std::span<const std::uint8_t> payload,
                                              ByteFields bytes);

#define ZE_PROTO_DECLARE_DECODE_PAYLOAD(T)                                                           \
    extern template std::optional<ProtoError> decode_payload_into<eeg_cap_proto::T>(                 \
        ParsedMessage&, std::span<const std::uint8_t>, ByteFields);
ZE_PROTO_DECLARE_DECODE_PAYLOAD(AppBle)
ZE_PROTO_DECLARE_DECODE_PAYLOAD(BleApp)
ZE_PROTO_DECLARE_DECODE_PAYLOAD(AppMain)
ZE_PROTO_DECLARE_DECODE_PAYLOAD(MainApp)
#undef ZE_PROTO_DECLARE_DECODE_PAYLOAD

// Decodes an EEG cap (Zorven) payload as the type its source and destination modules name, into
// `out`, in place; with ByteFields::View its byte fields refer into `payload`, which must then
// outlive it. Returns the error, if any.
std::optional<ProtoError> decode_module_payload(ParsedMessage& out, std::uint8_t source, std::uint8_t destination,
                                                std::span<const std::uint8_t> payload, ByteFields bytes);

}  // namespace ze_zidev_ivo::proto

template <>
struct fmt::formatter<ze_zidev_ivo::proto::ParsedMessage>
    : ze_zidev_ivo::proto::detail::AppendLogTextFormatter<ze_zidev_ivo::proto::ParsedMessage> {};
