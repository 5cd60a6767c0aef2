// Protocol vocabulary: device families and their header forms, module ids, the decoded message
// tagged by direction, and the protocol errors.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "base/result.hpp"
#include "generated/eeg_cap_proto.hpp"
#include "proto/codec.hpp"

namespace ze_zidev_ivo::proto {

// Device family; the code is the frame's project id. 14 is not assigned.
enum class MsgType : std::uint8_t {
    Vardel = 0,
    Pellix = 1,
    Dovrin = 2,
    Tarnel = 3,
    TarnelV1_5 = 4,
    Quesh = 5,
    QueshV2 = 6,
    Sefa = 7,
    KOS = 8,
    Wintal = 9,
    Hemra = 10,
    Zorven = 11,
    Yat = 12,
    Nubo = 13,
    Gavrel = 15,
    Iskel = 16,
};

inline constexpr std::array<MsgType, 16> ALL_MSG_TYPES{
    MsgType::Vardel, MsgType::Pellix, MsgType::Dovrin, MsgType::Tarnel,
    MsgType::TarnelV1_5, MsgType::Quesh, MsgType::QueshV2, MsgType::Sefa,
    MsgType::KOS, MsgType::Wintal, MsgType::Hemra, MsgType::Zorven,
    MsgType::Yat, MsgType::Nubo, MsgType::Gavrel, MsgType::Iskel};

std::optional<MsgType> msg_type_from_code(std::uint8_t code) noexcept;
// The member name ("Zorven", "TarnelV1_5").
std::string_view msg_type_name(MsgType t) noexcept;

// End points of a message.
enum class ModuleId : std::uint8_t { MCU = 0, BLE = 1, APP = 2 };

// How frames of one family begin and where their fields lie.
struct HeaderForm {
    std::uint8_t header_version;  // 0, 1 or 2
    std::array<std::uint8_t, 7> prefix;
    std::uint8_t prefix_len;  // 4 to 7
    // Bytes before the payload. 0 for Vardel, whose layout is unusable (see MessageParser).
    std::size_t header_len;
    std::uint8_t project_id;  // as shown in the parser's construction record

    std::span<const std::uint8_t> header_prefix() const noexcept { return {prefix.data(), prefix_len}; }
};

HeaderForm header_form(MsgType t) noexcept;

// The largest frame of any form: a 12-byte header, 65,535 payload bytes, a 2-byte CRC.
inline constexpr std::size_t MAX_FRAME_LEN = 12 + 65535 + 2;

// ---- Protocol errors. Module and version fields hold the raw byte from the frame.

namespace proto_error {
struct UnknownProtoType {
    MsgType msg_type;
};
struct UnsupportedHeaderVersion {
    MsgType msg_type;
    std::uint8_t version;
};
struct UnsupportedPayloadVersion {
    MsgType msg_type;
    std::uint8_t version;
};
struct InvalidSourceModule {
    MsgType msg_type;
    std::uint8_t source;
};
struct InvalidDestinationModule {
    MsgType msg_type;
    std::uint8_t destination;
};
struct InvalidModule {
    MsgType msg_type;
    std::uint8_t source;
    std::uint8_t destination;
};
struct DecodingError {
    DecodeFailure failure;
};
struct JsonError {
    std::string message;
};
}  // namespace proto_error

struct ProtoError {
    std::variant<proto_error::UnknownProtoType, proto_error::UnsupportedHeaderVersion,
                 proto_error::UnsupportedPayloadVersion, proto_error::InvalidSourceModule,
                 proto_error::InvalidDestinationModule, proto_error::InvalidModule,
                 proto_error::DecodingError, proto_error::JsonError>
        error;
};

// UnknownProtoType(Pellix), InvalidModule(Zorven, 1, 0), DecodingError(DecodeFailure { .. }).
void append_log_text(std::string& out, const ProtoError& error);

// ---- A decoded EEG-cap payload, tagged by direction (source -> destination).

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
struct fmt::formatter<ze_zidev_ivo::proto::MsgType> {
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '?') {
            ++it;
        }
        return it;
    }
    template <typename Ctx>
    auto format(ze_zidev_ivo::proto::MsgType t, Ctx& ctx) const {
        const auto name = ze_zidev_ivo::proto::msg_type_name(t);
        return std::copy(name.begin(), name.end(), ctx.out());
    }
};

#define ZE_PROTO_LOG_TEXT_FORMATTER(T)                                            \
    template <>                                                                   \
    struct fmt::formatter<T> {                                                    \
        constexpr auto parse(fmt::format_parse_context& ctx) {                    \
            auto it = ctx.begin();                                                \
            if (it != ctx.end() && *it == '?') {                                  \
                ++it;                                                             \
            }                                                                     \
            return it;                                                            \
        }                                                                         \
        template <typename Ctx>                                                   \
        auto format(const T& value, Ctx& ctx) const {                             \
            std::string text;                                                     \
            ze_zidev_ivo::proto::append_log_text(text, value);                    \
            return std::copy(text.begin(), text.end(), ctx.out());                \
        }                                                                         \
    };
ZE_PROTO_LOG_TEXT_FORMATTER(ze_zidev_ivo::proto::ProtoError)
ZE_PROTO_LOG_TEXT_FORMATTER(ze_zidev_ivo::proto::ParsedMessage)
#undef ZE_PROTO_LOG_TEXT_FORMATTER
