// Frame building and the process-wide request-id counter.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "proto/families.hpp"

namespace ze_zidev_ivo::proto {

// The description of the frames a builder makes.
struct MsgBuilder {
    std::vector<std::uint8_t> header_prefix;
    MsgType builder_type;
    std::uint8_t header_version;
    std::uint8_t reserved_byte;
};

// The one builder (Zorven, header version 2), created on first use with its Debug record.
const MsgBuilder& eeg_cap_msg_builder();

// Request ids: first 1, wraps from 4,294,967,295 to 0. Shared by every request the module builds.
inline std::atomic<std::uint32_t> MSG_ID_COUNTER{1};

inline std::uint32_t next_msg_id() noexcept { return MSG_ID_COUNTER.fetch_add(1, std::memory_order_seq_cst); }

inline constexpr std::size_t MAX_PAYLOAD_LEN = 65535;

// A payload that does not fit the 16-bit length field.
struct PayloadTooLong {
    std::size_t len;
    bool operator==(const PayloadTooLong&) const = default;
};

// prefix, length (LE), [APP, destination, reserved], payload, CRC-16 (LE). A payload over
// MAX_PAYLOAD_LEN is refused (with an Error record) rather than framed with a wrong length.
base::Result<std::vector<std::uint8_t>, PayloadTooLong> build_frame(const MsgBuilder& builder,
                                                                   std::span<const std::uint8_t> payload,
                                                                   std::uint8_t destination);

}  // namespace ze_zidev_ivo::proto
