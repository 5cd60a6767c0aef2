#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "fork_child.hpp"
#include "runtime/runtime.hpp"

namespace rt = ze_zidev_ivo::runtime;
using namespace std::chrono_literals;

namespace {

// Counts arrivals; waiting is bounded so a missing arrival fails instead of hanging.
class Meeting {
public:
    void arrive() {
        std::lock_guard lock(m_);
        ++count_;
        cv_.notify_all();
    }
    bool wait_for(int n, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, limit, [&] { return count_ >= n; });
    }
    int count() {
        std::lock_guard lock(m_);
        return count_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int count_ = 0;
};

}  // namespace

// Declared first: nothing may have created the shared run-time before its first use.
TEST(SharedRuntime, CreatedOnFirstUseAndStoppedForGood) {
    EXPECT_FALSE(rt::shared_started());
    rt::Runtime& shared = rt::shared();
    EXPECT_TRUE(rt::shared_started());
    EXPECT_EQ(&shared, &rt::shared());
    EXPECT_EQ(shared.thread_count(), rt::default_thread_count());
    EXPECT_GE(shared.thread_count(), 2u);
    EXPECT_LE(shared.thread_count(), 8u);

    auto on_worker = asio::co_spawn(
        shared.executor(), [&]() -> asio::awaitable<bool> { co_return shared.on_worker_thread(); },
        asio::use_future);
    ASSERT_EQ(on_worker.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(on_worker.get());
    EXPECT_FALSE(shared.on_worker_thread());

    rt::shutdown_shared(std::chrono::steady_clock::now() + 10s);
    rt::shutdown_shared(std::chrono::steady_clock::now() + 10s);
    EXPECT_TRUE(shared.is_shut_down());
    EXPECT_EQ(&shared, &rt::shared());

    std::atomic<bool> ran{false};
    shared.spawn([](std::atomic<bool>& flag) -> asio::awaitable<void> {
        flag = true;
        co_return;
    }(ran));
    // No worker is left to run it.
    EXPECT_FALSE(ran.load());
}

TEST(Runtime, WorkersRunTasksConcurrently) {
    rt::Runtime runtime(4);
    Meeting meeting;
    std::atomic<int> all_met{0};
    std::mutex ids_mutex;
    std::set<std::thread::id> ids;
    for (int i = 0; i < 4; ++i) {
        runtime.spawn([](std::mutex& ids_mutex, std::set<std::thread::id>& ids, Meeting& meeting,
                         std::atomic<int>& all_met) -> asio::awaitable<void> {
            {
                std::lock_guard lock(ids_mutex);
                ids.insert(std::this_thread::get_id());
            }
            meeting.arrive();
            // Blocks this worker: only four threads at once get every task past this line.
            if (meeting.wait_for(4)) {
                ++all_met;
            }
            co_return;
        }(ids_mutex, ids, meeting, all_met));
    }
    ASSERT_TRUE(meeting.wait_for(4));
    runtime.shutdown();
    EXPECT_EQ(all_met.load(), 4);
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
}

TEST(Runtime, FailuresStayInsideTheirTask) {
    rt::Runtime runtime(1);
    // A throwing coroutine and a throwing plain handler; the single worker survives both.
    runtime.spawn([]() -> asio::awaitable<void> {
        throw std::runtime_error("task failed");
        co_return;
    }());
    asio::post(runtime.executor(), [] { throw std::runtime_error("handler failed"); });
    auto after = asio::co_spawn(runtime.executor(), []() -> asio::awaitable<int> { co_return 7; },
                                asio::use_future);
    ASSERT_EQ(after.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(after.get(), 7);
}

TEST(Runtime, ShutdownFromOwnWorkerDoesNotDeadlock) {
    Meeting done;
    {
        rt::Runtime runtime(2);
        runtime.spawn([](rt::Runtime& runtime, Meeting& done) -> asio::awaitable<void> {
            runtime.shutdown();
            done.arrive();
            co_return;
        }(runtime, done));
        ASSERT_TRUE(done.wait_for(1));
        EXPECT_TRUE(runtime.is_shut_down());
        // The destructor joins the worker that stopped the run-time.
    }
    EXPECT_EQ(done.count(), 1);
}

TEST(Runtime, ShutdownAbandonsSuspendedTasks) {
    auto runtime = std::make_unique<rt::Runtime>(2);
    Meeting started;
    std::atomic<bool> resumed{false};
    std::atomic<bool> frame_freed{false};
    struct OnFree {
        std::atomic<bool>& flag;
        ~OnFree() { flag = true; }
    };
    runtime->spawn([](Meeting& started, std::atomic<bool>& resumed,
                      std::atomic<bool>& frame_freed) -> asio::awaitable<void> {
        OnFree on_free{frame_freed};
        asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
        started.arrive();
        co_await timer.async_wait(asio::use_awaitable);
        resumed = true;
    }(started, resumed, frame_freed));
    ASSERT_TRUE(started.wait_for(1));
    runtime->shutdown();
    EXPECT_FALSE(resumed.load());
    EXPECT_FALSE(frame_freed.load());
    // The suspended frame goes with the io_context, not before.
    runtime.reset();
    EXPECT_TRUE(frame_freed.load());
    EXPECT_FALSE(resumed.load());
}

TEST(Runtime, BoundedShutdownLeavesABusyWorkerBehind) {
    auto runtime = std::make_unique<rt::Runtime>(2);
    EXPECT_TRUE(rt::Runtime(1).shutdown_until(std::chrono::steady_clock::now() + 10s));
    Meeting started;
    Meeting release;
    runtime->spawn([](Meeting& started, Meeting& release) -> asio::awaitable<void> {
        started.arrive();
        release.wait_for(1);  // blocks its worker until the test lets go
        co_return;
    }(started, release));
    ASSERT_TRUE(started.wait_for(1));
    EXPECT_FALSE(runtime->shutdown_until(std::chrono::steady_clock::now() + 20ms));
    EXPECT_TRUE(runtime->is_shut_down());
    release.arrive();
    // The destructor joins the worker that was left behind.
    runtime.reset();
}

// A forked child has none of the parent's workers: it gets a run-time of its own, and its exit
// (shutdown_shared) neither signals nor waits for the parent's, whose workers sleep in the
// condition variables that the fork copied.
TEST(SharedRuntime, ForkedChildGetsItsOwnRunTime) {
    using ze_zidev_ivo::test::run_in_child;
    // In a child of the test process, whose own shared run-time an earlier test shut down.
    const int code = run_in_child(
        [] {
            rt::Runtime& parent = rt::shared();
            // Idle workers wait in the run-time's condition variable; one more is busy.
            std::atomic<bool> stop{false};
            parent.spawn([](std::atomic<bool>& flag) -> asio::awaitable<void> {
                while (!flag.load()) std::this_thread::sleep_for(1ms);
                co_return;
            }(stop));
            std::this_thread::sleep_for(50ms);
            const int grandchild = run_in_child([&parent] {
                rt::Runtime& own = rt::shared();
                if (&own == &parent) return 1;
                std::atomic<int> ran{0};
                own.spawn([](std::atomic<int>& out) -> asio::awaitable<void> {
                    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
                    co_await timer.async_wait(asio::use_awaitable);
                    out = 7;
                }(ran));
                const auto until = std::chrono::steady_clock::now() + 5s;
                while (ran.load() != 7 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
                if (ran.load() != 7) return 2;
                const auto start = std::chrono::steady_clock::now();
                rt::shutdown_shared(start + 10s);
                return std::chrono::steady_clock::now() - start < 2s ? 0 : 3;
            });
            stop = true;
            rt::shutdown_shared(std::chrono::steady_clock::now() + 10s);
            return grandchild == ze_zidev_ivo::test::CHILD_HUNG ? 100 : grandchild;
        },
        15s);
    EXPECT_EQ(code, 0);
}
