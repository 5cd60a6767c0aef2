#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace ze_zidev_ivo::base {

// The bytes as UTF-8 text, each maximal invalid subsequence replaced by one U+FFFD (the
// WHATWG / Unicode "substitution of maximal subparts" rule). NUL bytes are kept.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace ze_zidev_ivo::base
