// Vocabulary of the declarative message descriptions: each message type has one MessageInfo
// specialisation listing its fields; the wire codec, the JSON writer and the log text walk it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "proto/schema/bytes.hpp"

namespace ze_zidev_ivo::proto {

// One code of an enumeration; codes run contiguously from 0, so the index is the code.
struct EnumEntry {
    std::string_view proto_name;  // JSON form
    std::string_view text_name;   // log text
};

struct EnumInfo {
    std::string_view name;
    std::span<const EnumEntry> entries;

    constexpr const EnumEntry* find(std::int32_t code) const {
        if (code < 0 || static_cast<std::size_t>(code) >= entries.size()) {
            return nullptr;
        }
        return &entries[static_cast<std::size_t>(code)];
    }
};

// One field of message C held in a member of type V. The kind follows from V:
// std::uint32_t u32, std::int32_t enum (with `enumeration`), float, bool, std::string,
// Bytes, std::optional<M> sub-message.
template <typename C, typename V>
struct Field {
    V C::*member;
    std::uint32_t number;
    std::string_view name;  // label in the log text and in decode failure paths
    std::string_view json;
    const EnumInfo* enumeration = nullptr;
    bool secret = false;  // never shown in log text, left out of redacted JSON
};

template <typename C, typename V>
constexpr Field<C, V> field(V C::*member, std::uint32_t number, std::string_view name,
                            std::string_view json) {
    static_assert(!std::is_same_v<V, std::int32_t>, "enum fields name their enumeration");
    return Field<C, V>{member, number, name, json};
}

template <typename C>
constexpr Field<C, std::int32_t> enum_field(std::int32_t C::*member, std::uint32_t number,
                                            std::string_view name, std::string_view json,
                                            const EnumInfo& enumeration) {
    return Field<C, std::int32_t>{member, number, name, json, &enumeration};
}

template <typename C>
constexpr Field<C, std::string> secret_field(std::string C::*member, std::uint32_t number,
                                             std::string_view name, std::string_view json) {
    return Field<C, std::string>{member, number, name, json, nullptr, true};
}

// Specialised once per message type with NAME, FULL_NAME and FIELDS (a tuple of Field).
template <typename T>
struct MessageInfo;

template <typename T, typename = void>
struct IsMessage : std::false_type {};
template <typename T>
struct IsMessage<T, std::void_t<decltype(MessageInfo<T>::FIELDS)>> : std::true_type {};

template <typename T>
concept Message = IsMessage<T>::value;

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace ze_zidev_ivo::proto
