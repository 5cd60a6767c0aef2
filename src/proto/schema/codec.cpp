/*
 * Turns schema messages into protobuf bytes and back by walking the FIELDS table of the message,
 * with the C++ type of a member choosing its wire form at compile time. Encoding takes two passes:
 * message_len measures, encode grows the buffer by that amount, and put_message writes through a
 * bare pointer without bounds checks, so field_len and put_field must agree to the byte. Decoding
 * runs one Decoder over the payload: merge_fields reads keys, merge_field finds the table entry or
 * skips the field, and read_value recurses into sub-messages. The first error ends the run and
 * collects its field path on the way out.
 */
#include "proto/schema/codec.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "base/text.hpp"

namespace ze_zidev_ivo::proto {
namespace {

// The low three bits of a field key. The values 6 and 7 have no meaning, and read_key refuses
// them.
enum WireType : std::uint32_t {
    VARINT = 0,
    SIXTY_FOUR_BIT = 1,
    LENGTH_DELIMITED = 2,
    START_GROUP = 3,
    END_GROUP = 4,
    THIRTY_TWO_BIT = 5,
};

// Indexed by wire type, so the order follows the enum. read_key has refused anything above 5
// before check_wire_type looks a name up.
constexpr std::string_view WIRE_TYPE_NAMES[] = {"Varint",   "SixtyFourBit", "LengthDelimited",
                                                "StartGroup", "EndGroup",   "ThirtyTwoBit"};

// Levels of sub-messages and skipped groups below the top-level message.
constexpr int RECURSION_LIMIT = 100;

// Strings, byte strings and optional sub-messages fall through to the last branch, as would a
// newly added member type.
template <typename V>
constexpr WireType wire_type_of() {
    if constexpr (std::is_same_v<V, float>) {
        return THIRTY_TWO_BIT;
    } else if constexpr (std::is_same_v<V, std::uint32_t> || std::is_same_v<V, std::int32_t> ||
                         std::is_same_v<V, bool>) {
        return VARINT;
    } else {
        return LENGTH_DELIMITED;
    }
}

constexpr std::size_t varint_len(std::uint64_t v) {
    // Seven payload bits per byte, rounded up. The `| 1` makes zero count as one bit and so one
    // byte; 127 has 7 bits and gives 13 / 7 = 1, while 128 has 8 bits and gives 14 / 7 = 2.
    return (static_cast<std::size_t>(std::bit_width(v | 1)) + 6) / 7;
}

// An enum code is widened with its sign, so negative codes take ten bytes.
constexpr std::uint64_t enum_wire(std::int32_t code) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(code));
}

// The wire type fills bits that the shift leaves zero, so it cannot change the length. Numbers 1
// to 15 take one byte; 16 becomes 128 and takes two.
constexpr std::size_t key_len(std::uint32_t number) {
    return varint_len(static_cast<std::uint64_t>(number) << 3);
}

std::uint32_t float_bits(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

// ---- Encoding

template <Message T>
std::size_t message_len(const T& message);

// Mirrors put_field branch for branch: what is left out here must be left out there, or the writer
// runs past the buffer or leaves a gap at its end.
template <typename C, typename V>
std::size_t field_len(const Field<C, V>& f, const V& v) {
    if constexpr (std::is_same_v<V, std::uint32_t>) {
        return v == 0 ? 0 : key_len(f.number) + varint_len(v);
    } else if constexpr (std::is_same_v<V, std::int32_t>) {
        return v == 0 ? 0 : key_len(f.number) + varint_len(enum_wire(v));
    } else if constexpr (std::is_same_v<V, float>) {
        return v == 0.0f ? 0 : key_len(f.number) + 4;
    } else if constexpr (std::is_same_v<V, bool>) {
        return v ? key_len(f.number) + 1 : 0;
    } else if constexpr (IsOptional<V>::value) {
        if (!v) {
            return 0;
        }
        // A present sub-message counts even when its content is empty: one key plus a zero length
        // byte.
        const std::size_t n = message_len(*v);
        return key_len(f.number) + varint_len(n) + n;
    } else {
        return v.empty() ? 0 : key_len(f.number) + varint_len(v.size()) + v.size();
    }
}

template <Message T>
std::size_t message_len(const T& message) {
    return std::apply(
        [&](const auto&... f) { return (std::size_t{0} + ... + field_len(f, message.*(f.member))); },
        MessageInfo<T>::FIELDS);
}

std::uint8_t* put_varint(std::uint8_t* p, std::uint64_t v) {
    // Low seven bits first, with the top bit set while more bytes follow: 300 is written as AC 02.
    while (v >= 0x80) {
        *p++ = static_cast<std::uint8_t>(v | 0x80);
        v >>= 7;
    }
    *p++ = static_cast<std::uint8_t>(v);
    return p;
}

std::uint8_t* put_key(std::uint8_t* p, std::uint32_t number, WireType wire_type) {
    // Field 2 with LENGTH_DELIMITED gives 2 << 3 | 2, the single byte 0x12.
    return put_varint(p, (static_cast<std::uint64_t>(number) << 3) | wire_type);
}

template <Message T>
std::uint8_t* put_message(const T& message, std::uint8_t* p);

// Returns the position after the field, or `p` unchanged when the value is a default and is left
// out.
template <typename C, typename V>
std::uint8_t* put_field(const Field<C, V>& f, const V& v, std::uint8_t* p) {
    constexpr WireType wt = wire_type_of<V>();
    if constexpr (std::is_same_v<V, std::uint32_t>) {
        if (v != 0) {
            p = put_varint(put_key(p, f.number, wt), v);
        }
    } else if constexpr (std::is_same_v<V, std::int32_t>) {
        if (v != 0) {
            p = put_varint(put_key(p, f.number, wt), enum_wire(v));
        }
    } else if constexpr (std::is_same_v<V, float>) {
        // Negative zero equals 0.0f and is left out as well; NaN compares unequal and is written.
        if (v != 0.0f) {
            p = put_key(p, f.number, wt);
            const std::uint32_t bits = float_bits(v);
            // Low byte first by shifting, whatever the byte order of the host.
            for (int i = 0; i < 4; ++i) {
                *p++ = static_cast<std::uint8_t>(bits >> (8 * i));
            }
        }
    } else if constexpr (std::is_same_v<V, bool>) {
        if (v) {
            p = put_key(p, f.number, wt);
            *p++ = 1;
        }
    } else if constexpr (IsOptional<V>::value) {
        if (v) {
            // Most sub-messages are shorter than 128 bytes: write the content after a one-byte
            // length and move it only when the length needs more bytes. The buffer is sized to
            // the exact total, so the room for the move is there.
            p = put_key(p, f.number, wt);
            std::uint8_t* content = p + 1;
            std::uint8_t* end = put_message(*v, content);
            const auto n = static_cast<std::size_t>(end - content);
            // For 200 bytes of content the length takes two bytes, so `extra` is 1 and the content
            // moves up by one.
            const std::size_t extra = varint_len(n) - 1;
            if (extra != 0) {
                std::memmove(content + extra, content, n);
                end += extra;
            }
            // The length goes in after the move, because a longer one covers the place where the
            // content first started.
            put_varint(p, n);
            p = end;
        }
    } else {
        if (!v.empty()) {
            p = put_varint(put_key(p, f.number, wt), v.size());
            std::memcpy(p, v.data(), v.size());
            p += v.size();
        }
    }
    return p;
}

template <Message T>
std::uint8_t* put_message(const T& message, std::uint8_t* p) {
    // The comma fold runs from left to right, so fields are written in table order.
    std::apply([&](const auto&... f) { ((p = put_field(f, message.*(f.member), p)), ...); },
               MessageInfo<T>::FIELDS);
    return p;
}

// ---- Decoding

// Reads from one payload. Every read is bounded by the end of the whole payload; a sub-message's
// declared length is checked after its fields are read, which decides between "buffer underflow"
// and "delimited length exceeded" the way peers expect.
class Decoder {
public:
    Decoder(std::span<const std::uint8_t> in, ByteFields bytes)
        : p_(in.data()), end_(in.data() + in.size()), bytes_(bytes) {}

    // The limit only ends the loop; the last field may read beyond it, so the caller compares the
    // position with the limit afterwards. At the top level the limit is the end of the payload.
    template <Message T>
    bool merge_fields(T& message, const std::uint8_t* limit, int depth) {
        while (p_ < limit) {
            std::uint32_t tag = 0;
            std::uint32_t wire_type = 0;
            if (!read_key(tag, wire_type) || !merge_field(message, tag, wire_type, depth)) {
                return false;
            }
        }
        return true;
    }

    const std::uint8_t* position() const { return p_; }
    const std::uint8_t* end() const { return end_; }

    // Meaningful once merge_fields has returned false: fail sets the description and merge_field
    // adds the path.
    DecodeFailure failure;

private:
    // Returns false so that a reader can record the error and leave in one statement.
    [[gnu::cold, gnu::noinline]] bool fail(std::string description) {
        failure.description = std::move(description);
        return false;
    }

    std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

    bool read_varint(std::uint64_t& out) {
        // Values below 128 take one byte and skip the loop.
        if (p_ < end_ && *p_ < 0x80) {
            out = *p_++;
            return true;
        }
        // Works on a local cursor, so the position moves only when the whole varint is valid.
        const std::uint8_t* p = p_;
        std::uint64_t v = 0;
        // Ends after ten bytes or at the end of the payload; both cases report the same error. AC
        // 02 gives 44 + (2 << 7) = 300.
        for (int i = 0; i < 10 && p < end_; ++i) {
            const std::uint8_t b = *p++;
            v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
            if (b < 0x80) {
                // The tenth byte holds only bit 63.
                if (i == 9 && b > 1) {
                    break;
                }
                p_ = p;
                out = v;
                return true;
            }
        }
        return fail("invalid varint");
    }

    bool read_key(std::uint32_t& tag, std::uint32_t& wire_type) {
        std::uint64_t key = 0;
        if (!read_varint(key)) {
            return false;
        }
        // Checked before the key is narrowed, since a cut-off key could pass for a different valid
        // field.
        if (key > std::numeric_limits<std::uint32_t>::max()) {
            return fail(fmt::format("invalid key value: {}", key));
        }
        wire_type = static_cast<std::uint32_t>(key & 7);
        if (wire_type > THIRTY_TWO_BIT) {
            return fail(fmt::format("invalid wire type value: {}", wire_type));
        }
        // The byte 0x1A is 26: wire type 2, field number 3.
        tag = static_cast<std::uint32_t>(key) >> 3;
        if (tag == 0) {
            return fail("invalid tag value: 0");
        }
        return true;
    }

    bool check_wire_type(WireType expected, std::uint32_t actual) {
        if (expected == actual) {
            return true;
        }
        return fail(fmt::format("invalid wire type: {} (expected {})", WIRE_TYPE_NAMES[actual],
                                WIRE_TYPE_NAMES[expected]));
    }

    bool read_length(std::uint64_t& len) {
        if (!read_varint(len)) {
            return false;
        }
        // Compared in 64 bits before any pointer arithmetic, so position plus length stays inside
        // the payload.
        if (len > remaining()) {
            return fail("buffer underflow");
        }
        return true;
    }

    // Steps over a field without storing it. The depth falls by one for each nested group, which
    // bounds the recursion that a payload can cause.
    bool skip_field(std::uint32_t wire_type, std::uint32_t tag, int depth) {
        if (depth == 0) {
            return fail("recursion limit reached");
        }
        // Bytes still to step over after the switch. Varints and groups leave it at zero because
        // their readers have already moved the position.
        std::uint64_t len = 0;
        switch (wire_type) {
            case VARINT: {
                std::uint64_t ignored = 0;
                if (!read_varint(ignored)) {
                    return false;
                }
                break;
            }
            case SIXTY_FOUR_BIT: len = 8; break;
            case THIRTY_TWO_BIT: len = 4; break;
            case LENGTH_DELIMITED:
                if (!read_varint(len)) {
                    return false;
                }
                break;
            case START_GROUP:
                for (;;) {
                    std::uint32_t inner_tag = 0;
                    std::uint32_t inner_wire_type = 0;
                    if (!read_key(inner_tag, inner_wire_type)) {
                        return false;
                    }
                    if (inner_wire_type == END_GROUP) {
                        if (inner_tag != tag) {
                            return fail("unexpected end group tag");
                        }
                        // Leaves the loop; the break after the loop leaves the switch.
                        break;
                    }
                    if (!skip_field(inner_wire_type, inner_tag, depth - 1)) {
                        return false;
                    }
                }
                break;
            // Only an end group without a start gets here, as the other five wire types have
            // cases.
            default: return fail("unexpected end group tag");
        }
        if (len > remaining()) {
            return fail("buffer underflow");
        }
        p_ += len;
        return true;
    }

    template <typename V>
    bool read_value(V& value, std::uint32_t wire_type, int depth) {
        if (!check_wire_type(wire_type_of<V>(), wire_type)) {
            return false;
        }
        if constexpr (std::is_same_v<V, std::uint32_t> || std::is_same_v<V, std::int32_t> ||
                      std::is_same_v<V, bool>) {
            std::uint64_t v = 0;
            if (!read_varint(v)) {
                return false;
            }
            if constexpr (std::is_same_v<V, bool>) {
                value = v != 0;
            } else {
                // Low 32 bits, no range check.
                value = static_cast<V>(static_cast<std::uint32_t>(v));
            }
        } else if constexpr (std::is_same_v<V, float>) {
            if (remaining() < 4) {
                return fail("buffer underflow");
            }
            const std::uint32_t bits = static_cast<std::uint32_t>(p_[0]) |
                                       (static_cast<std::uint32_t>(p_[1]) << 8) |
                                       (static_cast<std::uint32_t>(p_[2]) << 16) |
                                       (static_cast<std::uint32_t>(p_[3]) << 24);
            std::memcpy(&value, &bits, sizeof value);
            p_ += 4;
        } else if constexpr (IsOptional<V>::value) {
            if (depth == 0) {
                return fail("recursion limit reached");
            }
            std::uint64_t len = 0;
            if (!read_length(len)) {
                return false;
            }
            const std::uint8_t* limit = p_ + len;
            // A sub-message that is already present is kept, so a repeated occurrence merges into
            // it instead of replacing it.
            if (!value) {
                value.emplace();
            }
            if (!merge_fields(*value, limit, depth - 1)) {
                return false;
            }
            // Catches fields that ran over the declared length. With a length of 1 before the
            // bytes 08 05, both bytes are read and the position ends one past the limit.
            if (p_ != limit) {
                return fail("delimited length exceeded");
            }
        } else {
            std::uint64_t len = 0;
            if (!read_length(len)) {
                return false;
            }
            const auto n = static_cast<std::size_t>(len);
            if constexpr (std::is_same_v<V, std::string>) {
                // Checked before the assignment, so a refused string leaves the member as it was.
                if (!base::valid_utf8({p_, n})) {
                    return fail("invalid string value: data is not UTF-8 encoded");
                }
                value.assign(reinterpret_cast<const char*>(p_), n);
            } else if (bytes_ == ByteFields::View) {
                // No copy is made: the member points into the payload and depends on its lifetime.
                value = Bytes::view_of({p_, n});
            } else {
                value.assign(p_, p_ + n);
            }
            p_ += n;
        }
        return true;
    }

    template <Message T>
    bool merge_field(T& message, std::uint32_t tag, std::uint32_t wire_type, int depth) {
        bool known = false;
        bool ok = true;
        auto one = [&](const auto& f) {
            if (f.number != tag) {
                return false;
            }
            known = true;
            ok = read_value(message.*(f.member), wire_type, depth);
            if (!ok) {
                // Inner calls return first, so the path grows outwards: a bad `config` inside
                // `eeg` adds (EegAcqRequest, config), then (AppMain, eeg).
                failure.path.emplace_back(MessageInfo<T>::NAME, f.name);
            }
            // True means that the number matched and stops the search, even if reading failed;
            // `ok` carries the outcome.
            return true;
        };
        std::apply([&](const auto&... f) { (one(f) || ...); }, MessageInfo<T>::FIELDS);
        if (!known) {
            return skip_field(wire_type, tag, depth);
        }
        return ok;
    }

    const std::uint8_t* p_;
    const std::uint8_t* end_;
    ByteFields bytes_;
};

}  // namespace

template <Message T>
std::size_t encoded_len(const T& message) {
    return message_len(message);
}

template <Message T>
void encode(const T& message, std::vector<std::uint8_t>& out) {
    const std::size_t n = message_len(message);
    const std::size_t start = out.size();
    out.resize(start + n);
    // The data pointer is taken after the resize, which may have moved the buffer. Bytes already
    // in `out` stay in front.
    put_message(message, out.data() + start);
}

template <Message T>
std::optional<DecodeFailure> decode_into(T& message, std::span<const std::uint8_t> payload, ByteFields bytes) {
    Decoder decoder(payload, bytes);
    if (!decoder.merge_fields(message, decoder.end(), RECURSION_LIMIT)) {
        // The failure is a member of a local object, so a plain return would copy it.
        return std::move(decoder.failure);
    }
    return std::nullopt;
}

template <Message T>
base::Result<T, DecodeFailure> decode(std::span<const std::uint8_t> payload) {
    T message{};
    // Copies the byte strings, so the returned message does not depend on the payload.
    if (auto failure = decode_into(message, payload, ByteFields::Copy)) {
        return base::Err{std::move(*failure)};
    }
    return message;
}

#define ZE_PROTO_INSTANTIATE_CODEC(T)                                                 \
    template std::size_t encoded_len(const eeg_cap_proto::T&);                        \
    template void encode(const eeg_cap_proto::T&, std::vector<std::uint8_t>&);        \
    template base::Result<eeg_cap_proto::T, DecodeFailure> decode<eeg_cap_proto::T>(  \
        std::span<const std::uint8_t>);                                               \
    template std::optional<DecodeFailure> decode_into(eeg_cap_proto::T&, std::span<const std::uint8_t>, ByteFields);
// The template bodies are visible only in this source file, so a message missing from the list has
// no codec to link against.
ZE_EEG_CAP_PROTO_MESSAGES(ZE_PROTO_INSTANTIATE_CODEC)
#undef ZE_PROTO_INSTANTIATE_CODEC

}  // namespace ze_zidev_ivo::proto
