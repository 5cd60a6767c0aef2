// Protobuf wire codec of the eeg_cap_proto messages (proto3): encode, exact encoded length, and
// decode with the failure's description and field path. Instantiated for every schema message.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "proto/schema/eeg_cap_proto.hpp"

namespace ze_zidev_ivo::proto {

// Why decode failed: one fixed description and the (message type, field) pairs that the failure
// passed through, innermost first. Built only on failure.
struct DecodeFailure {
    std::string description;
    std::vector<std::pair<std::string_view, std::string_view>> path;

    bool operator==(const DecodeFailure&) const = default;
};

// The exact number of bytes that encode appends.
template <Message T>
std::size_t encoded_len(const T& message);

// Appends the binary form: ascending field numbers, defaults left out, present sub-messages
// always written. Grows `out` once.
template <Message T>
void encode(const T& message, std::vector<std::uint8_t>& out);

// The binary form in a buffer of exactly its size.
template <Message T>
std::vector<std::uint8_t> encode_to_vec(const T& message) {
    std::vector<std::uint8_t> out;
    encode(message, out);
    return out;
}

// Reads a whole payload as one message of type T. Unknown fields are skipped; repeated
// sub-message fields merge; later scalars win. Allocates only the message's own strings and
// byte strings (and the failure, when there is one).
template <Message T>
base::Result<T, DecodeFailure> decode(std::span<const std::uint8_t> payload);

// How decoding stores byte-string fields: as copies, or as views into the payload, which the
// caller then keeps, unchanged, for as long as the message lives.
enum class ByteFields { Copy, View };

// The same, into a default-constructed `message` in place; returns the failure, if any (the
// message is then only partly filled).
template <Message T>
std::optional<DecodeFailure> decode_into(T& message, std::span<const std::uint8_t> payload, ByteFields bytes);

#define ZE_PROTO_DECLARE_CODEC(T)                                                            \
    extern template std::size_t encoded_len(const eeg_cap_proto::T&);                        \
    extern template void encode(const eeg_cap_proto::T&, std::vector<std::uint8_t>&);        \
    extern template base::Result<eeg_cap_proto::T, DecodeFailure> decode<eeg_cap_proto::T>(  \
        std::span<const std::uint8_t>);                                                      \
    extern template std::optional<DecodeFailure> decode_into(eeg_cap_proto::T&,              \
                                                             std::span<const std::uint8_t>, ByteFields);
ZE_EEG_CAP_PROTO_MESSAGES(ZE_PROTO_DECLARE_CODEC)
#undef ZE_PROTO_DECLARE_CODEC

}  // namespace ze_zidev_ivo::proto
