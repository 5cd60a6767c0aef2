/*
 * Maps protocol codes to names and header layouts, decodes payloads, and renders messages and
 * errors as log text. decode_payload stores its result in the ParsedMessage variant, whose active
 * alternative gives the direction, and that direction in turn supplies the name that opens the log
 * text. The family names sit in a table indexed by the raw code, so its order has to follow the
 * MsgType values.
 */
#include "proto/enums.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "proto/log_text.hpp"

namespace ze_zidev_ivo::proto {
namespace {

constexpr std::string_view ENUMS_TARGET = "ze_zidev_ivo::proto::enums";

// Position is the code: the slot at 14, which is not assigned, keeps Gavrel at 15 and Iskel at 16.
// Removing it would shift both names.
constexpr std::array<std::string_view, 17> MSG_TYPE_NAMES{
    "Vardel", "Pellix", "Dovrin", "Tarnel", "TarnelV1_5", "Quesh", "QueshV2", "Sefa", "KOS",
    "Wintal", "Hemra", "Zorven", "Yat", "Nubo", "", "Gavrel", "Iskel"};

constexpr std::uint8_t K = 'K', L = 'L', V = 'V', R = 'R', v = 'v', P = 'P';

void append_decimal(std::string& out, std::uint64_t n) { fmt::format_to(std::back_inserter(out), "{}", n); }

}  // namespace

std::optional<MsgType> msg_type_from_code(std::uint8_t code) noexcept {
    // The bounds test comes first because it guards the table read: code 17 equals the table size
    // and is rejected without indexing.
    if (code >= MSG_TYPE_NAMES.size() || MSG_TYPE_NAMES[code].empty()) {
        return std::nullopt;
    }
    return static_cast<MsgType>(code);
}

std::string_view msg_type_name(MsgType t) noexcept {
    const auto code = static_cast<std::uint8_t>(t);
    // A MsgType cast from a number beyond the table yields an empty view instead of an
    // out-of-range read.
    return code < MSG_TYPE_NAMES.size() ? MSG_TYPE_NAMES[code] : std::string_view{};
}

HeaderForm header_form(MsgType t) noexcept {
    const auto tt = static_cast<std::uint8_t>(t);
    // In each result the prefix array has seven bytes, and those not listed are zero; prefix_len
    // tells how many count.
    switch (t) {
        case MsgType::Zorven:
            // 0x0B is Zorven's own code, 11, so this byte equals tt.
            return {2, {K, L, V, R, 0x02, 0x0B}, 6, 11, tt};
        case MsgType::Dovrin:
        case MsgType::Sefa:
        case MsgType::KOS:
        case MsgType::Wintal:
        case MsgType::Yat:
        case MsgType::Nubo:
        case MsgType::Gavrel:
        case MsgType::Iskel:
            // One fixed byte follows the project id here. Dovrin, code 2, gives K, L, V, R, 2, 2,
            // 1: seven prefix bytes within a 12-byte header.
            return {2, {K, L, V, R, 0x02, tt, 0x01}, 7, 12, tt};
        case MsgType::Pellix:
        case MsgType::Tarnel:
        case MsgType::TarnelV1_5:
        case MsgType::Quesh:
        case MsgType::QueshV2:
            return {1, {K, L, V, R, 0x01, tt}, 6, 8, tt};
        case MsgType::Hemra:
            // This prefix has a lower-case v and carries neither a version nor a project id byte.
            return {0, {K, v, L, P}, 4, 8, tt};
        case MsgType::Vardel:
            break;
    }
    // Reached by Vardel and by any value outside the enum; a header_len of 0 marks the layout as
    // unusable.
    return {0, {K, L, V, R, 0x00, 0x00}, 6, 0, 0};
}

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
    // The qualified name turns off argument-dependent lookup, so the overload for each message
    // type must be declared before this point.
    std::visit([&](const auto& m) { proto::append_log_text(out, m); }, message.message);
    out.push_back(')');
}

void append_log_text(std::string& out, const ProtoError& error) {
    using namespace proto_error;
    // Leaves the parenthesis open for further fields; the single push_back after the visit closes
    // it for every error kind. Zorven with header version 3 gives UnsupportedHeaderVersion(Zorven,
    // 3).
    auto head = [&](std::string_view name, MsgType t) {
        out.append(name);
        out.push_back('(');
        out.append(msg_type_name(t));
    };
    auto byte = [&](std::uint8_t b) {
        out.append(", ");
        append_decimal(out, b);
    };
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, UnknownProtoType>) {
                head("UnknownProtoType", e.msg_type);
            } else if constexpr (std::is_same_v<E, UnsupportedHeaderVersion>) {
                head("UnsupportedHeaderVersion", e.msg_type);
                byte(e.version);
            } else if constexpr (std::is_same_v<E, UnsupportedPayloadVersion>) {
                head("UnsupportedPayloadVersion", e.msg_type);
                byte(e.version);
            } else if constexpr (std::is_same_v<E, InvalidSourceModule>) {
                head("InvalidSourceModule", e.msg_type);
                byte(e.source);
            } else if constexpr (std::is_same_v<E, InvalidDestinationModule>) {
                head("InvalidDestinationModule", e.msg_type);
                byte(e.destination);
            } else if constexpr (std::is_same_v<E, InvalidModule>) {
                head("InvalidModule", e.msg_type);
                byte(e.source);
                byte(e.destination);
            } else if constexpr (std::is_same_v<E, DecodingError>) {
                out.append("DecodingError(");
                proto::append_log_text(out, e.failure);
            } else {
                // The last branch takes whatever type is left, now JsonError. A new error type
                // needs its own branch above, or it lands here.
                out.append("JsonError(");
                out.append(e.message);
            }
        },
        error.error);
    out.push_back(')');
}

template <typename T>
base::Result<ParsedMessage, ProtoError> decode_payload(std::span<const std::uint8_t> payload) {
    auto decoded = decode<T>(payload);
    if (!decoded.ok()) {
        // The record shows the raw payload bytes, while the decoder's reason travels only in the
        // returned error.
        ZE_LOG_AT(base::Level::Error, ENUMS_TARGET, 132, "Decoding error for type {}: {}",
                  MessageInfo<T>::FULL_NAME, base::BytesDec{payload});
        return base::Err{ProtoError{proto_error::DecodingError{std::move(decoded).error()}}};
    }
    return ParsedMessage{std::move(decoded).value()};
}

// The template body is visible only here, and the header declares these instantiations extern.
// Another top-level type needs a line in both places, or its callers fail to link.
template base::Result<ParsedMessage, ProtoError> decode_payload<eeg_cap_proto::AppBle>(std::span<const std::uint8_t>);
template base::Result<ParsedMessage, ProtoError> decode_payload<eeg_cap_proto::BleApp>(std::span<const std::uint8_t>);
template base::Result<ParsedMessage, ProtoError> decode_payload<eeg_cap_proto::AppMain>(std::span<const std::uint8_t>);
template base::Result<ParsedMessage, ProtoError> decode_payload<eeg_cap_proto::MainApp>(std::span<const std::uint8_t>);

}  // namespace ze_zidev_ivo::proto
