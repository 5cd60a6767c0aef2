// Runs an awaitable on an executor and waits for it, bounded: an operation that does not end fails
// the test (and ends the process, since its frame still refers to the test's objects), never hangs.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <source_location>
#include <thread>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "runtime/runtime.hpp"

namespace ze_test {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds WAIT = 10s;  // every wait is bounded: a missing event fails the test

// co_spawn's future needs a default-constructible result; Result is not one.
template <typename T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> a) {
    co_return co_await std::move(a);
}

template <typename Future>
void wait_or_abort(Future& f, std::source_location where) {
    if (f.wait_for(WAIT) != std::future_status::ready) {
        ADD_FAILURE_AT(where.file_name(), where.line())
            << "operation did not complete within " << WAIT.count() << " ms";
        std::fflush(stdout);
        std::abort();
    }
}

template <typename Executor, typename T>
T run_on(const Executor& ex, asio::awaitable<T> a, std::source_location where = std::source_location::current()) {
    if constexpr (std::is_void_v<T>) {
        auto f = asio::co_spawn(ex, std::move(a), asio::use_future);
        wait_or_abort(f, where);
        f.get();
    } else {
        auto f = asio::co_spawn(ex, optional_of(std::move(a)), asio::use_future);
        wait_or_abort(f, where);
        return *f.get();
    }
}

// On a strand of its own of the run-time.
template <typename T>
T run(ze_zidev_ivo::runtime::Runtime& runtime, asio::awaitable<T> a,
      std::source_location where = std::source_location::current()) {
    return run_on(runtime.make_strand(), std::move(a), where);
}

// Polls `pred` until it holds, at most `bound`; false when it never did.
inline bool poll_until(const std::function<bool()>& pred, std::chrono::milliseconds bound = WAIT,
                       std::chrono::milliseconds step = 1ms) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace ze_test
