// Text signatures as compile-time values: "name(a, b=None)" for functions, "name($self, a)" for
// methods, "(a, b)" for constructors. They give both the parameter list and the doc text.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace ze_zidev_ivo::python::py {

// A string literal usable as a template argument: py::function<"f(x)", impl>().
template <std::size_t N>
struct Text {
    char chars[N]{};
    static constexpr std::size_t size = N - 1;
    constexpr Text(const char (&text)[N]) { std::copy_n(text, N, chars); }  // NOLINT: implicit by design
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

constexpr Signature parse_signature(std::string_view text) {
    Signature sig;
    const auto open = text.find('(');
    if (open == std::string_view::npos || text.back() != ')') {
        throw "text signature needs a parameter list in parentheses";
    }
    sig.name = text.substr(0, open);
    std::string_view rest = text.substr(open + 1, text.size() - open - 2);
    bool seen_default = false;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        std::string_view param = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        while (!param.empty() && param.front() == ' ') {
            param.remove_prefix(1);
        }
        const auto eq = param.find('=');
        const bool has_default = eq != std::string_view::npos;
        param = param.substr(0, eq);
        if (param == "$self") {
            sig.method = true;
            continue;
        }
        if (sig.count == MAX_PARAMS) {
            throw "too many parameters";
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
        std::copy_n(sig.name.data(), sig.name.size(), out.data());
        return out;
    }();
    // The signature text itself, NUL-terminated (constructor signatures: "(a, b)").
    static constexpr auto text = [] {
        std::array<char, S.size + 1> out{};
        std::copy_n(S.chars, S.size, out.data());
        return out;
    }();
    // "name(sig)\n--\n\n": Python shows the signature and leaves __doc__ None.
    static constexpr auto doc = [] {
        constexpr std::string_view tail = "\n--\n\n";
        std::array<char, S.size + tail.size() + 1> out{};
        std::copy_n(S.chars, S.size, out.data());
        std::copy_n(tail.data(), tail.size(), out.data() + S.size);
        return out;
    }();
};

}  // namespace ze_zidev_ivo::python::py
