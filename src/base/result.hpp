// Errors in the core are values. Result<T, E> holds either the value or the error.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace ze_zidev_ivo::base {

template <typename E>
struct Err {
    E error;
};
template <typename E>
Err(E) -> Err<E>;

struct Unit {};

template <typename T, typename E>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
    template <typename F, typename = std::enable_if_t<std::is_convertible_v<F, E>>>
    Result(Err<F> err) : v_(std::in_place_index<1>, E(std::move(err.error))) {}  // NOLINT

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

}  // namespace ze_zidev_ivo::base
