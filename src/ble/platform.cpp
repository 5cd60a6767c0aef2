/*
 * Holds the host's callback and installs a coroutine factory whose first run calls it, ahead of
 * creating a BlueZ manager. Outside Linux both entry points are empty, so no factory is installed.
 */
#include "ble/platform.hpp"

#if defined(__linux__)
#include <atomic>
#include <memory>

#include <asio/awaitable.hpp>

#include "ble/bluez/backend.hpp"
#include "ble/central.hpp"
#endif

namespace ze_zidev_ivo::ble {

#if defined(__linux__)
namespace {

std::atomic<RegisterStop> REGISTER_STOP{nullptr};

// Called by each init_adapter. The first call registers the stop before the D-Bus thread starts.
asio::awaitable<Result<std::shared_ptr<Manager>>> platform_manager() {
    static std::atomic<bool> registered{false};
    // exchange returns the old value, so when several first calls race, just one of them runs
    // register_stop.
    if (!registered.exchange(true)) {
        const RegisterStop register_stop = REGISTER_STOP.load(std::memory_order_acquire);
        if (register_stop != nullptr && !register_stop()) {
            co_return base::Err{Error{"The interpreter is exiting."}};
        }
    }
    co_return co_await bluez::create_manager();
}

}  // namespace

void start_platform_backend(RegisterStop register_stop) {
    // Stored before the factory is installed, so a manager made through the factory finds the
    // callback.
    REGISTER_STOP.store(register_stop, std::memory_order_release);
    install_manager_factory(&platform_manager);
}

void stop_platform_backend() noexcept { bluez::shutdown(); }
#else
void start_platform_backend(RegisterStop) {}
void stop_platform_backend() noexcept {}
#endif

}  // namespace ze_zidev_ivo::ble
