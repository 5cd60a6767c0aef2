#include "proto/parsed_message.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

namespace ze_zidev_ivo::proto {
namespace {

// The records keep the target they had when this code lived in proto/enums.
constexpr std::string_view DECODE_TARGET = "ze_zidev_ivo::proto::enums";

}  // namespace

std::string_view direction_name(Direction d) noexcept {
    switch (d) {
        case Direction::App2Ble: return "App2Ble";
        case Direction::Ble2App: return "Ble2App";
        case Direction::App2Mcu: return "App2Mcu";
        case Direction::Mcu2App: return "Mcu2App";
    }
    return {};
}

std::string_view ParsedMessage::variant_name() const noexcept { return direction_name(direction()); }

void append_log_text(std::string& out, const ParsedMessage& message) {
    out.append(message.variant_name());
    out.push_back('(');
    std::visit([&](const auto& m) { proto::append_log_text(out, m); }, message.message);
    out.push_back(')');
}

template <typename T>
base::Result<ParsedMessage, ProtoError> decode_payload(std::span<const std::uint8_t> payload) {
    auto decoded = decode<T>(payload);
    if (!decoded.ok()) {
        ZE_LOG_AT(base::Level::Error, DECODE_TARGET, 132, "Decoding error for type {}: {}",
                  MessageInfo<T>::FULL_NAME, base::BytesDec{payload});
        return base::Err{ProtoError{proto_error::DecodingError{std::move(decoded).error()}}};
    }
    return ParsedMessage{std::move(decoded).value()};
}

template base::Result<ParsedMessage, ProtoError> decode_payload<eeg_cap_proto::AppBle>(std::span<const std::uint8_t>);
template base::Result<ParsedMessage, ProtoError> decode_payload<eeg_cap_proto::BleApp>(std::span<const std::uint8_t>);
template base::Result<ParsedMessage, ProtoError> decode_payload<eeg_cap_proto::AppMain>(std::span<const std::uint8_t>);
template base::Result<ParsedMessage, ProtoError> decode_payload<eeg_cap_proto::MainApp>(std::span<const std::uint8_t>);

}  // namespace ze_zidev_ivo::proto
