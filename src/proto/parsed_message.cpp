/*
 * Turns an EEG cap payload into one of four message types, chosen by its source and destination
 * modules, and writes such messages as log text or JSON. The module pair is checked first, then
 * the payload is decoded in place inside the caller's variant. The variant's index doubles as the
 * direction, so the name in both output forms follows from the stored type and no separate tag has
 * to be kept in step.
 */
#include "proto/parsed_message.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

namespace ze_zidev_ivo::proto {
namespace {

// The records keep the target and the place they had when this code lived in proto/enums.
constexpr std::string_view DECODE_TARGET = "ze_zidev_ivo::proto::enums";
constexpr std::string_view DECODE_FILE = "src/proto/enums.cpp";
// The module-pair decoding moved here from the EEG cap's builder, so that the frame parser does not
// build on that folder; its record keeps the place it had there.
constexpr std::string_view PARSE_TARGET = "ze_zidev_ivo::proto::eeg_cap::msg_builder";
constexpr std::string_view PARSE_FILE = "src/proto/eeg_cap/msg_builder.cpp";

}  // namespace

std::string_view direction_name(Direction d) noexcept {
    switch (d) {
        case Direction::App2Ble: return "App2Ble";
        case Direction::Ble2App: return "Ble2App";
        case Direction::App2Mcu: return "App2Mcu";
        case Direction::Mcu2App: return "Mcu2App";
    }
    // Reached by a value outside the four, such as the 255 that the index of a valueless variant
    // becomes; the name is then empty.
    return {};
}

std::string_view ParsedMessage::variant_name() const noexcept { return direction_name(direction()); }

void append_log_text(std::string& out, const ParsedMessage& message) {
    out.append(message.variant_name());
    out.push_back('(');
    // The qualified name turns off argument-dependent lookup, so the overloads for the four types
    // must be declared before this point.
    std::visit([&](const auto& m) { proto::append_log_text(out, m); }, message.message);
    out.push_back(')');
}

JsonResult serialize_parsed_message(std::string& out, const ParsedMessage& message) {
    return std::visit([&](const auto& m) { return write_json_variant(out, message.variant_name(), m); },
                      message.message);
}

template <typename T>
std::optional<ProtoError> decode_payload_into(ParsedMessage& out, std::span<const std::uint8_t> payload,
                                              ByteFields bytes) {
    // emplace destroys what `out` held before decoding starts, so after a failure the former
    // message is gone and `out` holds a T.
    if (auto failure = decode_into(out.message.emplace<T>(), payload, bytes)) {
        ZE_LOG_AT_FILE(base::Level::Error, DECODE_TARGET, DECODE_FILE, 132, "Decoding error for type {}: {}",
                       MessageInfo<T>::FULL_NAME, base::BytesDec{payload});
        return ProtoError{proto_error::DecodingError{std::move(*failure)}};
    }
    return std::nullopt;
}

// The template's body is in this source file, so other files link against these instantiations. A
// further type needs a line here and one in the header's extern list.
#define ZE_PROTO_INSTANTIATE_DECODE_PAYLOAD(T)                                                       \
    template std::optional<ProtoError> decode_payload_into<eeg_cap_proto::T>(                        \
        ParsedMessage&, std::span<const std::uint8_t>, ByteFields);
ZE_PROTO_INSTANTIATE_DECODE_PAYLOAD(AppBle)
ZE_PROTO_INSTANTIATE_DECODE_PAYLOAD(BleApp)
ZE_PROTO_INSTANTIATE_DECODE_PAYLOAD(AppMain)
ZE_PROTO_INSTANTIATE_DECODE_PAYLOAD(MainApp)
#undef ZE_PROTO_INSTANTIATE_DECODE_PAYLOAD

std::optional<ProtoError> decode_module_payload(ParsedMessage& out, std::uint8_t source, std::uint8_t destination,
                                                std::span<const std::uint8_t> payload, ByteFields bytes) {
    ZE_LOG_AT_FILE(base::Level::Trace, PARSE_TARGET, PARSE_FILE, 111, "parse_message: {}, {}, {}", source,
                   destination, base::BytesDec{payload});
    constexpr auto MCU = static_cast<std::uint8_t>(ModuleId::MCU);
    constexpr auto BLE = static_cast<std::uint8_t>(ModuleId::BLE);
    constexpr auto APP = static_cast<std::uint8_t>(ModuleId::APP);
    // A set optional means failure. The module errors below return before anything is decoded and
    // leave `out` as it was.
    if (source == APP) {
        if (destination == BLE) {
            return decode_payload_into<eeg_cap_proto::AppBle>(out, payload, bytes);
        }
        if (destination == MCU) {
            return decode_payload_into<eeg_cap_proto::AppMain>(out, payload, bytes);
        }
        // Also the result for APP to APP.
        return ProtoError{proto_error::InvalidDestinationModule{MsgType::Zorven, destination}};
    }
    // From here the source is not APP, so the destination must be. BLE to MCU, for example, is
    // refused with both bytes in the error, as neither alone is the wrong one.
    if (destination != APP) {
        return ProtoError{proto_error::InvalidModule{MsgType::Zorven, source, destination}};
    }
    if (source == BLE) {
        return decode_payload_into<eeg_cap_proto::BleApp>(out, payload, bytes);
    }
    if (source == MCU) {
        return decode_payload_into<eeg_cap_proto::MainApp>(out, payload, bytes);
    }
    // The destination is right, so only the source is reported.
    return ProtoError{proto_error::InvalidSourceModule{MsgType::Zorven, source}};
}

}  // namespace ze_zidev_ivo::proto
