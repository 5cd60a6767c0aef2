#include "ble/central.hpp"

#include "base/process.hpp"

namespace ze_zidev_ivo::ble {
namespace {

// Never destroyed: a worker may still create a manager while the process exits.
struct FactorySlot {
    base::ForkMutex mutex{base::LockRank::Leaf};  // guards factory; it is copied out and called after unlocking
    ManagerFactory factory;
};

FactorySlot& FACTORY() {
    static auto* slot = new FactorySlot();
    return *slot;
}

}  // namespace

void install_manager_factory(ManagerFactory factory) {
    ManagerFactory previous;
    {
        std::lock_guard lock(FACTORY().mutex);
        previous = std::exchange(FACTORY().factory, std::move(factory));
    }
}

asio::awaitable<Result<std::shared_ptr<Manager>>> create_manager() {
    ManagerFactory factory;
    {
        std::lock_guard lock(FACTORY().mutex);
        factory = FACTORY().factory;
    }
    if (!factory) {
        co_return base::Err{Error{"No Bluetooth backend available."}};
    }
    co_return co_await factory();
}

}  // namespace ze_zidev_ivo::ble
