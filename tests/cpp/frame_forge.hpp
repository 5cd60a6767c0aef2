// Builds frames of any header form straight from the layout rules, with bitwise CRCs, so tests,
// fuzzers and benchmarks check the parser against an implementation that shares none of its code.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "proto/families.hpp"

namespace ze_test {

inline std::uint16_t forge_crc16(std::span<const std::uint8_t> data) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t b : data) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) {
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
        }
    }
    return crc;
}

inline std::uint32_t forge_crc32_words(std::span<const std::uint8_t> data) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::size_t w = 0; w + 4 <= data.size(); w += 4) {
        for (int i = 3; i >= 0; --i) {
            crc ^= static_cast<std::uint32_t>(data[w + i]) << 24;
            for (int k = 0; k < 8; ++k) {
                crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
            }
        }
    }
    return crc;
}

// A valid frame of the family's form. Version 2: source and destination bytes; version 0 ("KvLP"):
// destination at 4, source at 5, zero padding. Not for Vardel, whose layout is unusable.
inline std::vector<std::uint8_t> forge_frame(ze_zidev_ivo::proto::MsgType type,
                                             std::span<const std::uint8_t> payload,
                                             std::uint8_t source = 0, std::uint8_t destination = 2) {
    using ze_zidev_ivo::proto::MsgType;
    const auto code = static_cast<std::uint8_t>(type);
    const auto len = payload.size();
    std::vector<std::uint8_t> f{'K', 'L', 'V', 'R'};
    f.reserve(12 + len + 4 + 3);  // room for every form, which also keeps g++ 12's bounds checker quiet
    switch (type) {
        case MsgType::Zorven:
            f.insert(f.end(), {2, 11, std::uint8_t(len), std::uint8_t(len >> 8), source, destination, 0});
            break;
        case MsgType::Pellix:
        case MsgType::Tarnel:
        case MsgType::TarnelV1_5:
        case MsgType::Quesh:
        case MsgType::QueshV2:
            f.insert(f.end(), {1, code, std::uint8_t(len), std::uint8_t(len >> 8)});
            break;
        case MsgType::Hemra: {
            f.assign({'K', 'v', 'L', 'P', destination, source, std::uint8_t(len >> 8), std::uint8_t(len)});
            f.insert(f.end(), payload.begin(), payload.end());
            while (f.size() % 4 != 0) {
                f.push_back(0);
            }
            const std::uint32_t crc = forge_crc32_words(f);
            f.insert(f.end(), {std::uint8_t(crc >> 24), std::uint8_t(crc >> 16), std::uint8_t(crc >> 8),
                               std::uint8_t(crc)});
            return f;
        }
        default:
            f.insert(f.end(), {2, code, 1, std::uint8_t(len), std::uint8_t(len >> 8), source, destination, 0});
            break;
    }
    f.insert(f.end(), payload.begin(), payload.end());
    const std::uint16_t crc = forge_crc16(f);
    f.push_back(std::uint8_t(crc));
    f.push_back(std::uint8_t(crc >> 8));
    return f;
}

}  // namespace ze_test
