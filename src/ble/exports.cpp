#include "ble/exports.hpp"

#include <new>
#include <string>
#include <string_view>

#include "ble/lib.hpp"

namespace ze_zidev_ivo::ble {
namespace {

// The view is copied only when the operation starts running.
asio::awaitable<Status> disconnect_from_view(std::string_view id) {
    co_return co_await disconnect_ble(std::string(id));
}

}  // namespace
}  // namespace ze_zidev_ivo::ble

static_assert(sizeof(ze_zidev_ivo::ble::DisconnectBleState) == sizeof(void*));

extern "C" void disconnect_ble(void* state, const char* id, std::size_t len) {
    ::new (state) ze_zidev_ivo::ble::DisconnectBleState(
        ze_zidev_ivo::ble::disconnect_from_view(std::string_view(id, len)));
}
