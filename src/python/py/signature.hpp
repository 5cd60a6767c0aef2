// Text signatures as compile-time values: "name(a, b=None)" for functions, "name($self, a)" for
// methods, "(a, b)" for constructors. They give both the parameter list and the doc text.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace ze_zidev_ivo::python::py {

// A string literal usable as a template argument: py::function<"f(x)", impl>().
template <std::size_t N>
struct Text {
    char chars[N]{};
    static constexpr std::size_t size = N - 1;
    constexpr Text(const char (&text)[N]) {  // NOLINT: implicit by design
        for (std::size_t i = 0; i < N; ++i) {
            chars[i] = text[i];
        }
    }
    constexpr std::string_view view() const { return {chars, N - 1}; }
};

inline constexpr std::size_t MAX_PARAMS = 8;

struct Signature {
    std::string_view name;  // empty for a constructor
    std::array<std::string_view, MAX_PARAMS> params{};
    std::size_t count = 0;
    std::size_t required = 0;  // parameters before the first one with a default
    bool method = false;       // first parameter "$self", not counted
};

// Index loops only: the sanitizer build refuses pointer tests inside library routines in constant
// evaluation.
constexpr Signature parse_signature(std::string_view text) {
    Signature sig;
    std::size_t open = 0;
    while (open < text.size() && text[open] != '(') {
        ++open;
    }
    if (open == text.size() || text[text.size() - 1] != ')') {
        throw "text signature needs a parameter list in parentheses";
    }
    sig.name = text.substr(0, open);
    const std::size_t end = text.size() - 1;
    bool seen_default = false;
    std::size_t pos = open + 1;
    while (pos < end) {
        while (pos < end && text[pos] == ' ') {
            ++pos;
        }
        std::size_t stop = pos;
        while (stop < end && text[stop] != ',' && text[stop] != '=') {
            ++stop;
        }
        const std::string_view param = text.substr(pos, stop - pos);
        const bool has_default = stop < end && text[stop] == '=';
        while (stop < end && text[stop] != ',') {
            ++stop;
        }
        pos = stop + 1;
        if (param == "$self") {
            sig.method = true;
            continue;
        }
        if (param.empty() || sig.count == MAX_PARAMS) {
            throw "empty parameter name or too many parameters";
        }
        sig.params[sig.count++] = param;
        if (has_default) {
            seen_default = true;
        } else if (seen_default) {
            throw "a parameter without default follows one with a default";
        } else {
            sig.required = sig.count;
        }
    }
    return sig;
}

// Per-signature static data: the parsed list, the NUL-terminated name and the doc text.
template <Text S>
struct SignatureData {
    static constexpr Signature sig = parse_signature(S.view());
    static constexpr auto name = [] {
        std::array<char, S.size + 1> out{};
        for (std::size_t i = 0; i < sig.name.size(); ++i) {
            out[i] = S.chars[i];
        }
        return out;
    }();
    // The signature text itself, NUL-terminated (constructor signatures: "(a, b)").
    static constexpr auto text = [] {
        std::array<char, S.size + 1> out{};
        for (std::size_t i = 0; i < S.size; ++i) {
            out[i] = S.chars[i];
        }
        return out;
    }();
    // "name(sig)\n--\n\n": Python shows the signature and leaves __doc__ None.
    static constexpr auto doc = [] {
        constexpr std::string_view tail = "\n--\n\n";
        std::array<char, S.size + tail.size() + 1> out{};
        for (std::size_t i = 0; i < S.size; ++i) {
            out[i] = S.chars[i];
        }
        for (std::size_t i = 0; i < tail.size(); ++i) {
            out[S.size + i] = tail[i];
        }
        return out;
    }();
};

}  // namespace ze_zidev_ivo::python::py
