// The C entry the module exports for native callers: a disconnect handed out as an operation that
// has not started yet.
#pragma once

#include <cstddef>

#include <asio/awaitable.hpp>

#include "ble/central.hpp"

namespace ze_zidev_ivo::ble {

// What disconnect_ble writes into the caller's memory: a lazily started coroutine. The caller
// drives it on the run-time (co_spawn / co_await) and destroys it; the id bytes it refers to must
// stay valid until it ends.
using DisconnectBleState = asio::awaitable<Status>;

}  // namespace ze_zidev_ivo::ble

#if defined(_WIN32)
#define ZE_ZIDEV_IVO_EXPORT __declspec(dllexport)
#else
#define ZE_ZIDEV_IVO_EXPORT __attribute__((visibility("default")))
#endif

// `state` points to uninitialised storage for a DisconnectBleState (size and alignment of a
// pointer); `id`/`len` are the UTF-8 bytes of the peripheral id, without a terminating zero.
// Returns at once; nothing is done until the state is driven.
extern "C" ZE_ZIDEV_IVO_EXPORT void disconnect_ble(void* state, const char* id, std::size_t len);
