/*
 * Writes a message as compact JSON by walking the compile-time field list of its type.
 * write_object opens the braces and hands each field to write_member, which skips defaults, writes
 * the key and picks the value form from the field's C++ type; a nested message leads back into
 * write_object. An enumeration code without a name stops the walk at once, and the failure passes
 * up through every level to write_json or write_json_variant, leaving the partial text in the
 * buffer.
 */
#include "proto/schema/json.hpp"

#include <charconv>
#include <cmath>
#include <tuple>

#include <fmt/format.h>

#include "proto/schema/float_text.hpp"

namespace ze_zidev_ivo::proto {
namespace {

// Declared ahead because write_member and write_object call each other for nested messages.
template <Message T>
bool write_object(std::string& out, const T& message, const JsonOptions& options,
                  JsonFailure& failure);

// Returns true both for a written and for a skipped field; false means failure only. The caller's
// first flag is shared by all fields of one object and cleared only once a field is really
// written, so skipped fields leave no stray comma.
template <typename C, typename V>
bool write_member(std::string& out, const Field<C, V>& f, const V& v, const JsonOptions& options,
                  bool& first, JsonFailure& failure) {
    if constexpr (std::is_same_v<V, float>) {
        // Negative zero compares equal and is left out as well, while NaN compares unequal and
        // goes on to be written as null.
        if (v == 0.0f) {
            return true;
        }
    } else if constexpr (IsOptional<V>::value) {
        // Only absence counts as default here: a nested message that is present but holds nothing
        // except defaults is written as {}.
        if (!v) {
            return true;
        }
    } else if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, Bytes>) {
        if (v.empty() || (f.secret && options.omit_password)) {
            return true;
        }
    } else {
        // Covers integers, enumeration codes and booleans. Code 0 is therefore dropped before the
        // name lookup and can't fail there.
        if (v == V{}) {
            return true;
        }
    }
    if (!first) {
        out.push_back(',');
    }
    first = false;
    out.push_back('"');
    out.append(f.json);
    out.append("\":");
    if constexpr (std::is_same_v<V, std::uint32_t>) {
        char buf[16];
        out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    } else if constexpr (std::is_same_v<V, std::int32_t>) {
        // The key is already in the buffer when this lookup fails, so the text ends in the middle
        // of a member.
        const EnumEntry* entry = f.enumeration->find(v);
        if (entry == nullptr) {
            failure.message = fmt::format("Invalid variant {}", v);
            return false;
        }
        out.push_back('"');
        out.append(entry->proto_name);
        out.push_back('"');
    } else if constexpr (std::is_same_v<V, bool>) {
        // False was skipped above as the default, so true is the only value left.
        out.append("true");
    } else if constexpr (std::is_same_v<V, float>) {
        if (std::isfinite(v)) {
            append_json_float(out, v);
        } else {
            out.append("null");
        }
    } else if constexpr (std::is_same_v<V, std::string>) {
        append_json_string(out, v);
    } else if constexpr (std::is_same_v<V, Bytes>) {
        out.push_back('"');
        append_base64(out, v);
        out.push_back('"');
    } else {
        return write_object(out, *v, options, failure);
    }
    return true;
}

template <Message T>
bool write_object(std::string& out, const T& message, const JsonOptions& options,
                  JsonFailure& failure) {
    out.push_back('{');
    bool first = true;
    // The && fold visits the fields in FIELDS order and stops at the first one that returns false,
    // so no later field is written after a failure.
    const bool ok = std::apply(
        [&](const auto&... f) {
            return (write_member(out, f, message.*(f.member), options, first, failure) && ...);
        },
        MessageInfo<T>::FIELDS);
    if (!ok) {
        return false;
    }
    out.push_back('}');
    return true;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    out.push_back('"');
    for (const char ch : text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the control
        // character test below; as unsigned they are copied unchanged, which keeps UTF-8 sequences
        // whole.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            // Each continue moves on to the next character of the loop, past the general handling
            // after the switch.
            case '"': out.append("\\\""); continue;
            case '\\': out.append("\\\\"); continue;
            case '\b': out.append("\\b"); continue;
            case '\f': out.append("\\f"); continue;
            case '\n': out.append("\\n"); continue;
            case '\r': out.append("\\r"); continue;
            case '\t': out.append("\\t"); continue;
            default: break;
        }
        if (c < 0x20) {
            out.append("\\u00");
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0x0f]);
        } else {
            out.push_back(ch);
        }
    }
    out.push_back('"');
}

// Packs three bytes into 24 bits and writes them as four 6-bit letters: bytes 1, 2, 3 give the
// indexes 0, 16, 8, 3 and so AQID. Empty input appends nothing.
void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
    static constexpr char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                                bytes[i + 2];
        out.push_back(ALPHABET[(n >> 18) & 63]);
        out.push_back(ALPHABET[(n >> 12) & 63]);
        out.push_back(ALPHABET[(n >> 6) & 63]);
        out.push_back(ALPHABET[n & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    // One or two bytes left over are filled up with zero bits and padded to four characters: byte
    // 1 alone gives AQ==, bytes 1, 2 give AQI=.
    if (rest > 0) {
        std::uint32_t n = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) {
            n |= std::uint32_t{bytes[i + 1]} << 8;
        }
        out.push_back(ALPHABET[(n >> 18) & 63]);
        out.push_back(ALPHABET[(n >> 12) & 63]);
        out.push_back(rest == 2 ? ALPHABET[(n >> 6) & 63] : '=');
        out.push_back('=');
    }
}

template <Message T>
JsonResult write_json(std::string& out, const T& message, JsonOptions options) {
    JsonFailure failure;
    if (!write_object(out, message, options, failure)) {
        return base::Err{std::move(failure)};
    }
    return base::Unit{};
}

// The variant name is escaped like any other string. On failure the outer brace stays open too.
template <Message T>
JsonResult write_json_variant(std::string& out, std::string_view variant, const T& message,
                              JsonOptions options) {
    out.push_back('{');
    append_json_string(out, variant);
    out.push_back(':');
    JsonFailure failure;
    if (!write_object(out, message, options, failure)) {
        return base::Err{std::move(failure)};
    }
    out.push_back('}');
    return base::Unit{};
}

#define ZE_PROTO_INSTANTIATE_JSON(T)                                                   \
    template JsonResult write_json(std::string&, const eeg_cap_proto::T&, JsonOptions); \
    template JsonResult write_json_variant(std::string&, std::string_view,             \
                                           const eeg_cap_proto::T&, JsonOptions);
// The template bodies are visible only in this source file, and the header declares these
// instantiations extern. A message type absent from the list would compile in callers but fail to
// link.
ZE_EEG_CAP_PROTO_MESSAGES(ZE_PROTO_INSTANTIATE_JSON)
#undef ZE_PROTO_INSTANTIATE_JSON

}  // namespace ze_zidev_ivo::proto
