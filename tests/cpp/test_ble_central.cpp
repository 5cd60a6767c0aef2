// The backend interface's cross-thread completion.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "ble/central.hpp"
#include "bounded_run.hpp"
#include "runtime/runtime.hpp"

namespace ble = ze_zidev_ivo::ble;
namespace rt = ze_zidev_ivo::runtime;
using namespace std::chrono_literals;

namespace {

using ze_test::run;

// The reply handle is copied into a plain thread outside the runtime, and the 10 ms sleep gives
// the coroutine time to suspend before the value arrives. The first reply decides the result, so
// the later 43 must leave the 42 untouched.
TEST(AwaitReply, CompletedFromAnotherThreadResumesOnTheRuntime) {
    rt::Runtime r(2);
    auto res = run(r, []() -> asio::awaitable<std::pair<ble::Result<int>, bool>> {
        std::thread worker;
        auto result = co_await ble::await_reply<int>([&](ble::Reply<int> reply) {
            worker = std::thread([reply] {
                std::this_thread::sleep_for(10ms);
                reply(42);
                reply(43);  // ignored
            });
        });
        // The await can resume while the worker still has its second reply to make, so the thread
        // is joined here. Destroying a joinable std::thread would terminate the process.
        worker.join();
        co_return std::pair{std::move(result), true};
    }());
    ASSERT_TRUE(res.first.ok());
    EXPECT_EQ(res.first.value(), 42);
}

TEST(AwaitReply, ErrorsAbandonmentAndThrowsComplete) {
    rt::Runtime r(2);
    auto err = run(r, ble::await_reply<int>([](ble::Reply<int> reply) {
        reply(ze_zidev_ivo::base::Err{ble::Error{"org.bluez.Error.Failed: boom"}});
    }));
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error().text, "org.bluez.Error.Failed: boom");

    // The callable drops its Reply without using it. The await must then end with an error instead
    // of staying suspended for good.
    auto abandoned = run(r, ble::await_reply<int>([](ble::Reply<int>) {}));
    ASSERT_FALSE(abandoned.ok());
    EXPECT_EQ(abandoned.error().text, "Operation abandoned by the Bluetooth backend.");

    // An exception leaving the callable is turned into an error result that carries its what()
    // text.
    auto thrown = run(r, ble::await_reply<int>([](ble::Reply<int>) { throw std::runtime_error("x"); }));
    ASSERT_FALSE(thrown.ok());
    EXPECT_EQ(thrown.error().text, "x");
}

TEST(ManagerFactory, MissingBackendIsAnError) {
    rt::Runtime r(1);
    auto m = run(r, ble::create_manager());
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().text, "No Bluetooth backend available.");
}

}  // namespace
