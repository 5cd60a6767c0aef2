// A decoded EEG-cap payload tagged by direction (source -> destination), and the decoding of a
// payload into one.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "base/result.hpp"
#include "proto/eeg_cap_proto.hpp"
#include "proto/log_text.hpp"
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

// Decodes a payload as the top-level type T (one of the four of ParsedMessage); on failure emits
// the "Decoding error for type" record and returns DecodingError.
template <typename T>
base::Result<ParsedMessage, ProtoError> decode_payload(std::span<const std::uint8_t> payload);

extern template base::Result<ParsedMessage, ProtoError> decode_payload<eeg_cap_proto::AppBle>(std::span<const std::uint8_t>);
extern template base::Result<ParsedMessage, ProtoError> decode_payload<eeg_cap_proto::BleApp>(std::span<const std::uint8_t>);
extern template base::Result<ParsedMessage, ProtoError> decode_payload<eeg_cap_proto::AppMain>(std::span<const std::uint8_t>);
extern template base::Result<ParsedMessage, ProtoError> decode_payload<eeg_cap_proto::MainApp>(std::span<const std::uint8_t>);

}  // namespace ze_zidev_ivo::proto

template <>
struct fmt::formatter<ze_zidev_ivo::proto::ParsedMessage>
    : ze_zidev_ivo::proto::detail::AppendLogTextFormatter<ze_zidev_ivo::proto::ParsedMessage> {};
