/*
 * Encodes a request into a frame, then writes it to the device when its turn comes. A request that
 * cannot be encoded returns before the lock is requested, so it neither waits nor writes.
 */
#include "eeg_cap/ble_link.hpp"

#include <fmt/format.h>

#include "base/process.hpp"
#include "ble/lib.hpp"
#include "proto/eeg_cap/msg_builder.hpp"

namespace ze_zidev_ivo::eeg_cap {

// Per process: a forked child must not wait for a write of its parent that never ends there.
runtime::AsyncMutex& ble_write_lock() {
    static base::PerProcess<runtime::AsyncMutex> LOCK;
    return LOCK.get();
}

asio::awaitable<ble::Result<std::uint32_t>> send_app_ble_request(std::string peripheral_id,
                                                                 eeg_cap_proto::AppBle request) {
    auto encoded = proto::eeg_cap::encode_ble_request(std::move(request));
    if (!encoded.ok()) {
        co_return base::Err{ble::Error{fmt::format("The request does not fit a frame ({} bytes).",
                                              encoded.error().len)}};
    }
    const std::uint32_t msg_id = encoded.value().msg_id;
    // Declared outside the block so that the result outlives the guard: the lock is released
    // before the outcome is examined.
    ble::Status written = base::Unit{};
    {
        // The guard stays alive across the suspended write, which keeps other requests out until
        // that write has completed.
        auto guard = co_await ble_write_lock().lock();
        written = co_await ble::write_value(std::move(peripheral_id), std::move(encoded.value().frame),
                                            ble::WriteType::WithoutResponse);
    }
    if (!written.ok()) {
        co_return base::Err{written.error()};
    }
    co_return msg_id;
}

}  // namespace ze_zidev_ivo::eeg_cap
