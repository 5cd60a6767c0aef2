// The hub when the bus goes away under it. Each round starts a private dbus-daemon with a small
// BlueZ of this test's own on it (an object manager that knows one adapter and one connected
// device whose services never resolve), opens a hub, and kills the daemon while one thread asks
// for central events in a loop and a service resolution is waited on: every waiter learns why.
// Rounds are cheap, so the drop meets the readers at many different moments.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <sdbus-c++/sdbus-c++.h>

#include "ble/bluez/backend.hpp"
#include "ble/bluez/hub.hpp"
#include "bounded_run.hpp"
#include "private_bus.hpp"
#include "runtime/runtime.hpp"

namespace ble = ze_zidev_ivo::ble;
namespace bz = ze_zidev_ivo::ble::bluez;
namespace rt = ze_zidev_ivo::runtime;
using namespace std::chrono_literals;

namespace {

constexpr auto WAIT = 5s;  // every wait is bounded: a missing outcome fails the test
constexpr int ROUNDS = 100;
const std::string ADAPTER = "/org/bluez/hci0";
const std::string DEVICE = ADAPTER + "/dev_C0_00_00_00_00_01";

// Owns org.bluez and answers GetManagedObjects, on a thread of its own that ends with the bus.
class StandInBluez {
public:
    void start() {
        connection_ = sdbus::createSystemBusConnection("org.bluez");
        // sd-bus answers GetManagedObjects from the objects registered below "/".
        root_ = sdbus::createObject(*connection_, "/");
        root_->addObjectManager();
        adapter_ = sdbus::createObject(*connection_, ADAPTER);
        adapter_->registerProperty("Powered").onInterface(bz::ADAPTER_IFACE).withGetter([] { return true; });
        adapter_->finishRegistration();
        device_ = sdbus::createObject(*connection_, DEVICE);
        device_->registerProperty("Address").onInterface(bz::DEVICE_IFACE).withGetter([] {
            return std::string("C0:00:00:00:00:01");
        });
        device_->registerProperty("Connected").onInterface(bz::DEVICE_IFACE).withGetter([] { return true; });
        device_->registerProperty("ServicesResolved").onInterface(bz::DEVICE_IFACE).withGetter([] { return false; });
        device_->finishRegistration();
        thread_ = std::thread([this] {
            try {
                while (!stop_) {
                    while (connection_->processPendingRequest()) {
                    }
                    auto data = connection_->getEventLoopPollData();
                    pollfd fd{data.fd, data.events, 0};
                    ::poll(&fd, 1, 20);
                }
            } catch (const sdbus::Error&) {
                // the bus went away
            }
        });
    }

    ~StandInBluez() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        device_.reset();
        adapter_.reset();
        root_.reset();
        connection_.reset();
    }

private:
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> root_;
    std::unique_ptr<sdbus::IObject> adapter_;
    std::unique_ptr<sdbus::IObject> device_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

TEST(BluezHub, DroppedBusFailsEveryWaiterWithTheReason) {
    rt::Runtime runtime(2);
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ze_test::PrivateBus daemon;
        ASSERT_TRUE(daemon.start()) << "dbus-daemon did not start";
        StandInBluez bluez;
        bluez.start();
        auto hub_result = ze_test::run_on(runtime.executor(), bz::Hub::shared());
        ASSERT_TRUE(hub_result.ok()) << hub_result.error().text;
        auto hub = hub_result.value();
        ASSERT_TRUE(hub->object(DEVICE));

        auto resolving = asio::co_spawn(runtime.executor(), ze_test::optional_of(hub->services_resolved(DEVICE, 10s)),
                                        asio::use_future);
        std::promise<std::string> asked;
        auto asked_text = asked.get_future();
        std::thread asker([&] {
            const auto deadline = std::chrono::steady_clock::now() + WAIT;
            while (std::chrono::steady_clock::now() < deadline) {
                auto r = hub->events(ADAPTER);
                if (!r.ok()) {
                    asked.set_value(r.error().text);
                    return;
                }
            }
            asked.set_value("events() still answered after the bus was gone");
        });
        // Spread the drop over the first moments of the waits.
        std::this_thread::sleep_for(std::chrono::microseconds(round % 8 * 250));
        daemon.stop();

        ASSERT_EQ(resolving.wait_for(WAIT), std::future_status::ready);
        auto resolved = *resolving.get();
        ASSERT_FALSE(resolved.ok());
        EXPECT_TRUE(resolved.error().text.starts_with("D-Bus connection lost")) << resolved.error().text;
        ASSERT_EQ(asked_text.wait_for(WAIT + 1s), std::future_status::ready);
        asker.join();
        EXPECT_TRUE(asked_text.get().starts_with("D-Bus connection lost"));
        EXPECT_FALSE(hub->alive());

        // A call on the dead hub fails with the same reason.
        const bz::CallSpec spec{ADAPTER, bz::ADAPTER_IFACE, "StopDiscovery", nullptr, 1000ms};
        auto c = ze_test::run_on(runtime.executor(), hub->call(spec));
        ASSERT_FALSE(c.ok());
        EXPECT_TRUE(c.error().text.starts_with("D-Bus connection lost")) << c.error().text;
    }
    bz::shutdown();
    runtime.shutdown();
}

}  // namespace
