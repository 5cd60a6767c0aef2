// Shortest round-trip digits of a float, laid out by the JSON rules or the debug-text rules.
#pragma once

#include <string>

namespace ze_zidev_ivo::proto {

// JSON number: plain for 1e-6 <= |x| < 1e13 (".0" after integral values), else d.ddde-7;
// callers write null for NaN and infinities.
void append_json_float(std::string& out, float value);

// Debug text: at least one digit after the point, exponent form for |x| >= 1e16 or
// 0 < |x| < 1e-4, NaN, inf, -inf, -0.0.
void append_debug_float(std::string& out, float value);

}  // namespace ze_zidev_ivo::proto
