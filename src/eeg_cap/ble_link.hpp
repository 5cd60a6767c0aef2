// The link to one device over Bluetooth LE: requests to the cap's Bluetooth module, framed for
// destination BLE and written to the device's TX characteristic without response.
//
// Thread safety: any number of requests may run at once, from any thread of the run-time; their
// writes take turns under ble_write_lock().
#pragma once

#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "ble/central.hpp"
#include "proto/schema/eeg_cap_proto.hpp"
#include "runtime/async_mutex.hpp"

namespace ze_zidev_ivo::eeg_cap {

// Held across each request's write, so that the pieces of two frames never interleave.
runtime::AsyncMutex& ble_write_lock();

// Takes the next message id when it starts, frames the request and writes it under
// ble_write_lock(); resolves to that id whatever the write did. Errors: an id text that does not
// parse (once an adapter is stored; the id is used up all the same) and a request too long for a
// frame. Cancelled while it waits for the lock, it writes nothing.
asio::awaitable<ble::Result<std::uint32_t>> send_app_ble_request(std::string peripheral_id,
                                                                 eeg_cap_proto::AppBle request);

}  // namespace ze_zidev_ivo::eeg_cap
