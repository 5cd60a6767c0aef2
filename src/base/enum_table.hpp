// One table per enumeration: each value with its name, in declaration order. Name lookups, code
// checks and the Python member tables are all built from it, so a code is written down once.
//   inline constexpr std::array<base::EnumName<NoiseTypes>, 3> NOISE_TYPES_TABLE{{
//       {NoiseTypes::FIFTY, "FIFTY"}, ...}};
//   base::enum_name(NOISE_TYPES_TABLE, NoiseTypes::SIXTY)   // "SIXTY"
// Names are string literals (the Python layer relies on the terminating NUL).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace ze_zidev_ivo::base {

template <typename E>
struct EnumName {
    E value;
    std::string_view name;
};

template <typename E>
constexpr std::uint32_t enum_code(E value) noexcept {
    return static_cast<std::uint32_t>(static_cast<std::underlying_type_t<E>>(value));
}

// "" for a value the table does not name.
template <typename E, std::size_t N>
constexpr std::string_view enum_name(const EnumName<E> (&table)[N], E value) noexcept {
    for (const auto& e : table) {
        if (e.value == value) {
            return e.name;
        }
    }
    return {};
}

template <typename E, std::size_t N>
constexpr std::optional<E> enum_from_code(const EnumName<E> (&table)[N], std::uint32_t code) noexcept {
    for (const auto& e : table) {
        if (enum_code(e.value) == code) {
            return e.value;
        }
    }
    return std::nullopt;
}

}  // namespace ze_zidev_ivo::base
