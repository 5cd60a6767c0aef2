// A hook of the core: one plain function that a layer above installs (the Python layer, at
// start-up) and the core calls on any thread. Set and read without a lock, so a read on a hot path
// is one atomic load; an unset hook is null and the core skips the call. Callables that carry
// state (closures) go into a slot with a mutex instead, such as ble::EventSlot.
#pragma once

#include <atomic>
#include <type_traits>

namespace ze_zidev_ivo::base {

template <typename Fn>
class Hook {
    static_assert(std::is_function_v<Fn>, "a hook holds a plain function");

public:
    using Pointer = Fn*;

    constexpr explicit Hook(Pointer initial = nullptr) noexcept : fn_(initial) {}
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;

    void set(Pointer fn) noexcept { fn_.store(fn, std::memory_order_release); }
    Pointer get() const noexcept { return fn_.load(std::memory_order_acquire); }

private:
    std::atomic<Pointer> fn_;
};

}  // namespace ze_zidev_ivo::base
