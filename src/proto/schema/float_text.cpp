/*
 * Builds the decimal text of a float in two steps: the shortest round-trip digits and the place of
 * the decimal point are read out of std::to_chars output, then a plain or an exponent layout is
 * put together from them. Both public functions write the sign themselves and pass on the
 * magnitude, and each has its own limits for switching layout.
 */
#include "proto/schema/float_text.hpp"

#include <charconv>
#include <cmath>

namespace ze_zidev_ivo::proto {
namespace {

// value = 0.d1d2...dn x 10^(point): the shortest digits that read back as the same float.
struct Digits {
    // Nine significant digits are enough to round-trip a float, so sixteen places suffice. There
    // is no terminator; n gives the length.
    char d[16];
    int n = 0;
    int point = 0;  // position of the decimal point after the first `point` digits
};

// Expects a finite value without a sign, since everything before the 'e' except the point is
// stored as a digit. For 0.00125 to_chars gives 1.25e-03, hence digits 125, exponent -3 and point
// -2.
Digits shortest_digits(float magnitude) {
    char buf[32];
    const auto end = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific).ptr;
    Digits out;
    const char* p = buf;
    for (; p < end && *p != 'e'; ++p) {
        if (*p != '.') {
            out.d[out.n++] = *p;
        }
    }
    int exponent = 0;
    bool negative = false;
    if (p < end) {
        ++p;
        if (p < end && (*p == '-' || *p == '+')) {
            negative = *p == '-';
            ++p;
        }
        for (; p < end; ++p) {
            exponent = exponent * 10 + (*p - '0');
        }
    }
    out.point = (negative ? -exponent : exponent) + 1;
    return out;
}

// Digits 15 with point -6 become 1.5e-7; a single digit gets no decimal point, as in 1e16.
void append_exponent_form(std::string& out, const Digits& g) {
    out.push_back(g.d[0]);
    if (g.n > 1) {
        out.push_back('.');
        out.append(g.d + 1, static_cast<std::size_t>(g.n - 1));
    }
    out.push_back('e');
    char buf[8];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, g.point - 1).ptr);
}

// The three cases by example: digits 15 with point 4 give 1500.0, digits 125 with point 2 give
// 12.5, and digits 125 with point -2 give 0.00125.
void append_plain_form(std::string& out, const Digits& g) {
    if (g.point >= g.n) {
        out.append(g.d, static_cast<std::size_t>(g.n));
        out.append(static_cast<std::size_t>(g.point - g.n), '0');
        out.append(".0");
    } else if (g.point > 0) {
        out.append(g.d, static_cast<std::size_t>(g.point));
        out.push_back('.');
        out.append(g.d + g.point, static_cast<std::size_t>(g.n - g.point));
    } else {
        out.append("0.");
        out.append(static_cast<std::size_t>(-g.point), '0');
        out.append(g.d, static_cast<std::size_t>(g.n));
    }
}

}  // namespace

void append_json_float(std::string& out, float value) {
    if (std::signbit(value)) {
        out.push_back('-');
    }
    const Digits g = shortest_digits(std::fabs(value));
    // The layout depends on the decimal exponent of the shortest digits.
    if (g.point > -6 && g.point <= 13) {
        append_plain_form(out, g);
    } else {
        append_exponent_form(out, g);
    }
}

void append_debug_float(std::string& out, float value) {
    // Tested before the sign, so a NaN with its sign bit set still prints without a minus.
    if (std::isnan(value)) {
        out.append("NaN");
        return;
    }
    if (std::signbit(value)) {
        out.push_back('-');
    }
    const float magnitude = std::fabs(value);
    if (std::isinf(magnitude)) {
        out.append("inf");
        return;
    }
    const Digits g = shortest_digits(magnitude);
    // Zero is below the lower limit too, and without the first test would print as 0e0 instead of
    // 0.0.
    if (magnitude != 0.0f && (magnitude < 1e-4f || magnitude >= 1e16f)) {
        append_exponent_form(out, g);
    } else {
        append_plain_form(out, g);
    }
}

}  // namespace ze_zidev_ivo::proto
