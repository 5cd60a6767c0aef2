// Device families (MsgType, the frame's project id), the module ids that frames carry, and the
// header form of each family.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "base/enum_table.hpp"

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

// Every family with its member name, in the order the Python class declares them (Dovrin
// after QueshV2).
inline constexpr base::EnumName<MsgType> MSG_TYPE_TABLE[] = {
    {MsgType::Vardel, "Vardel"}, {MsgType::Pellix, "Pellix"},   {MsgType::Tarnel, "Tarnel"},
    {MsgType::TarnelV1_5, "TarnelV1_5"}, {MsgType::Quesh, "Quesh"}, {MsgType::QueshV2, "QueshV2"},
    {MsgType::Dovrin, "Dovrin"}, {MsgType::Sefa, "Sefa"},       {MsgType::KOS, "KOS"},
    {MsgType::Wintal, "Wintal"}, {MsgType::Hemra, "Hemra"},     {MsgType::Zorven, "Zorven"},
    {MsgType::Yat, "Yat"},       {MsgType::Nubo, "Nubo"},       {MsgType::Gavrel, "Gavrel"},
    {MsgType::Iskel, "Iskel"},
};

inline constexpr auto ALL_MSG_TYPES = [] {
    std::array<MsgType, std::size(MSG_TYPE_TABLE)> all{};
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i] = MSG_TYPE_TABLE[i].value;
    }
    return all;
}();

constexpr std::optional<MsgType> msg_type_from_code(std::uint8_t code) noexcept {
    return base::enum_from_code(MSG_TYPE_TABLE, code);
}
// The member name ("Zorven", "TarnelV1_5").
constexpr std::string_view msg_type_name(MsgType t) noexcept { return base::enum_name(MSG_TYPE_TABLE, t); }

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
