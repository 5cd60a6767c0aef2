/*
 * Sends one application request to a peripheral and gives back the message id it was sent under.
 * The request gets a fresh id and is encoded into a frame; one that does not fit is refused before
 * anything is written. The frame is then written without a response under a lock shared by the
 * whole process.
 */
#include "ble/app_requests.hpp"

#include <fmt/format.h>

#include "base/process.hpp"
#include "ble/lib.hpp"
#include "proto/eeg_cap/msg_builder.hpp"
#include "proto/msg_builder.hpp"

namespace ze_zidev_ivo::ble {

// Per process: a forked child must not wait for a write of its parent that never ends there.
runtime::AsyncMutex& ble_write_lock() {
    static base::PerProcess<runtime::AsyncMutex> LOCK;
    return LOCK.get();
}

asio::awaitable<Result<std::uint32_t>> send_app_ble_request(std::string peripheral_id,
                                                            eeg_cap_proto::AppBle request) {
    request.msg_id = proto::next_msg_id();
    auto encoded = proto::eeg_cap::encode_app_to_ble(std::move(request));
    if (!encoded.ok()) {
        co_return base::Err{Error{fmt::format("The request does not fit a frame ({} bytes).",
                                              encoded.error().len)}};
    }
    const std::uint32_t msg_id = encoded.value().msg_id;
    Status written = base::Unit{};
    {
        // Held across the awaited write, so concurrent requests send their frames one after
        // another.
        auto guard = co_await ble_write_lock().lock();
        written = co_await write_value(std::move(peripheral_id), std::move(encoded.value().frame),
                                       WriteType::WithoutResponse);
    }
    if (!written.ok()) {
        co_return base::Err{written.error()};
    }
    co_return msg_id;
}

}  // namespace ze_zidev_ivo::ble
