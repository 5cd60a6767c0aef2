#include "ble/central.hpp"

namespace ze_zidev_ivo::ble {
namespace {

// Guards FACTORY; the factory is copied out and called after unlocking.
std::mutex FACTORY_MUTEX;
ManagerFactory FACTORY;

}  // namespace

void install_manager_factory(ManagerFactory factory) {
    ManagerFactory previous;
    {
        std::lock_guard lock(FACTORY_MUTEX);
        previous = std::exchange(FACTORY, std::move(factory));
    }
}

asio::awaitable<Result<std::shared_ptr<Manager>>> create_manager() {
    ManagerFactory factory;
    {
        std::lock_guard lock(FACTORY_MUTEX);
        factory = FACTORY;
    }
    if (!factory) {
        co_return base::Err{Error{"No Bluetooth backend available."}};
    }
    co_return co_await factory();
}

}  // namespace ze_zidev_ivo::ble
