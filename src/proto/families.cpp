/*
 * Gives the frame prefix, header length and project id for each device family, chosen by one
 * switch over MsgType.
 */
#include "proto/families.hpp"

namespace ze_zidev_ivo::proto {
namespace {

constexpr std::uint8_t K = 'K', L = 'L', V = 'V', R = 'R', v = 'v', P = 'P';

}  // namespace

HeaderForm header_form(MsgType t) noexcept {
    const auto tt = static_cast<std::uint8_t>(t);
    switch (t) {
        case MsgType::Zorven:
            return {2, {K, L, V, R, 0x02, 0x0B}, 6, 11, tt};
        case MsgType::Dovrin:
        case MsgType::Sefa:
        case MsgType::KOS:
        case MsgType::Wintal:
        case MsgType::Yat:
        case MsgType::Nubo:
        case MsgType::Gavrel:
        case MsgType::Iskel:
            // Sefa, code 7, gives K, L, V, R, 2, 7, 1. The 12-byte header is the longest here, and
            // MAX_FRAME_LEN counts on that.
            return {2, {K, L, V, R, 0x02, tt, 0x01}, 7, 12, tt};
        case MsgType::Pellix:
        case MsgType::Tarnel:
        case MsgType::TarnelV1_5:
        case MsgType::Quesh:
        case MsgType::QueshV2:
            return {1, {K, L, V, R, 0x01, tt}, 6, 8, tt};
        case MsgType::Hemra:
            return {0, {K, v, L, P}, 4, 8, tt};
        case MsgType::Vardel:
            break;
    }
    // Vardel ends here, as does a value outside the enum.
    return {0, {K, L, V, R, 0x00, 0x00}, 6, 0, 0};
}

}  // namespace ze_zidev_ivo::proto
