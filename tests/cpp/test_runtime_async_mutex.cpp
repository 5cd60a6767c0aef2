#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "bounded_run.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"

namespace rt = ze_zidev_ivo::runtime;
using namespace std::chrono_literals;

namespace {

enum class Outcome { Pending, Acquired, Aborted };

// A waiter that records when it got the lock, holds it across one suspension and releases it.
asio::awaitable<void> take_once(rt::AsyncMutex& m, int id, std::vector<int>& order, Outcome& outcome) {
    try {
        auto guard = co_await m.lock();
        order.push_back(id);
        outcome = Outcome::Acquired;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
        outcome = Outcome::Aborted;
    }
}

// Runs ready handlers until the mutex has `n` waiters (bounded).
void poll_until_waiting(asio::io_context& ctx, rt::AsyncMutex& m, std::size_t n) {
    for (int i = 0; i < 1000 && m.waiting() < n; ++i) {
        ctx.poll();
        ctx.restart();
    }
    ASSERT_EQ(m.waiting(), n);
}

struct Contention {
    std::atomic<bool> inside{false};
    std::atomic<bool> overlap{false};
    long counter = 0;  // guarded by the mutex alone
    std::atomic<long> acquired{0};
    std::atomic<long> aborted{0};
};

// Takes and releases the lock `rounds` times; a cancelled wait counts as aborted and the task goes on.
asio::awaitable<void> contend(rt::AsyncMutex& m, int rounds, Contention& c) {
    for (int r = 0; r < rounds; ++r) {
        bool got = false;
        try {
            auto guard = co_await m.lock();
            got = true;
            if (c.inside.exchange(true)) {
                c.overlap = true;
            }
            ++c.counter;
            ++c.acquired;
            c.inside = false;
            guard.unlock();
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        } catch (const std::system_error&) {
            if (!got) {
                ++c.aborted;
            }
        }
        co_await asio::this_coro::reset_cancellation_state();
    }
}

}  // namespace

TEST(AsyncMutex, TryLockAndGuards) {
    rt::AsyncMutex m;
    auto first = m.try_lock();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->owns_lock());
    EXPECT_FALSE(m.try_lock().has_value());

    rt::AsyncMutex::Guard moved = std::move(*first);
    EXPECT_FALSE(first->owns_lock());
    EXPECT_TRUE(moved.owns_lock());
    EXPECT_FALSE(m.try_lock().has_value());
    moved.unlock();
    EXPECT_FALSE(moved.owns_lock());

    auto again = m.try_lock();
    ASSERT_TRUE(again.has_value());
    // Move-assigning over a guard releases what it held.
    rt::AsyncMutex other;
    auto theirs = other.try_lock();
    *theirs = std::move(*again);
    EXPECT_TRUE(other.try_lock().has_value());
    EXPECT_FALSE(m.try_lock().has_value());
    theirs->unlock();
    EXPECT_TRUE(m.try_lock().has_value());
}

TEST(AsyncMutex, ServesWaitersInArrivalOrder) {
    asio::io_context ctx;
    rt::AsyncMutex m;
    auto holder = m.try_lock();
    constexpr int N = 8;
    std::vector<int> order;
    std::vector<Outcome> outcomes(N, Outcome::Pending);
    for (int i = 0; i < N; ++i) {
        asio::co_spawn(ctx, take_once(m, i, order, outcomes[i]), asio::detached);
        poll_until_waiting(ctx, m, i + 1);
    }
    // A newcomer may not overtake the queue even while the lock changes hands.
    EXPECT_FALSE(m.try_lock().has_value());
    holder.reset();
    EXPECT_FALSE(m.try_lock().has_value());
    ctx.run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(m.waiting(), 0u);
    EXPECT_TRUE(m.try_lock().has_value());
}

TEST(AsyncMutex, CancelledWaitLeavesTheQueue) {
    struct Case {
        int cancelled;
        bool after_grant;  // cancel once the lock was already handed to it, before it resumed
    };
    for (const Case c : {Case{0, false}, Case{1, false}, Case{2, false}, Case{0, true}}) {
        SCOPED_TRACE(testing::Message() << "cancelled " << c.cancelled << " after_grant " << c.after_grant);
        asio::io_context ctx;
        rt::AsyncMutex m;
        auto holder = m.try_lock();
        std::vector<int> order;
        std::vector<Outcome> outcomes(3, Outcome::Pending);
        std::vector<asio::cancellation_signal> signals(3);
        for (int i = 0; i < 3; ++i) {
            asio::co_spawn(ctx, take_once(m, i, order, outcomes[i]),
                           asio::bind_cancellation_slot(signals[i].slot(), asio::detached));
            poll_until_waiting(ctx, m, i + 1);
        }
        if (c.after_grant) {
            holder.reset();  // hands the lock to waiter 0, whose resumption is only queued
            signals[c.cancelled].emit(asio::cancellation_type::terminal);
        } else {
            signals[c.cancelled].emit(asio::cancellation_type::terminal);
            EXPECT_EQ(m.waiting(), 2u);
            holder.reset();
        }
        ctx.run();
        std::vector<int> expected;
        for (int i = 0; i < 3; ++i) {
            if (c.after_grant || i != c.cancelled) {
                expected.push_back(i);
            }
        }
        EXPECT_EQ(order, expected);
        for (int i = 0; i < 3; ++i) {
            const bool aborted_wait = !c.after_grant && i == c.cancelled;
            // A waiter cancelled after the grant owns the lock, then its next suspension throws.
            EXPECT_EQ(outcomes[i], aborted_wait || (c.after_grant && i == c.cancelled) ? Outcome::Aborted
                                                                                      : Outcome::Acquired)
                << i;
        }
        EXPECT_EQ(m.waiting(), 0u);
        EXPECT_TRUE(m.try_lock().has_value());
    }
}

TEST(AsyncMutex, ExclusiveUnderContentionAndCancellation) {
    rt::Runtime runtime(4);
    rt::AsyncMutex m;
    constexpr int TASKS = 16;
    constexpr int ROUNDS = 300;
    Contention shared;

    struct Task {
        asio::any_io_executor strand;
        asio::cancellation_signal signal;
        std::future<void> done;
    };
    // Held until every task waits, so at least one cancellation certainly lands on a waiting lock
    // however the machine schedules the tasks.
    auto hold = m.try_lock();
    ASSERT_TRUE(hold.has_value());
    std::atomic<int> emitted{0};  // cancellations run so far; outlives the tasks
    std::vector<std::unique_ptr<Task>> tasks;
    for (int t = 0; t < TASKS; ++t) {
        auto task = std::make_unique<Task>();
        task->strand = runtime.make_strand();
        task->done = asio::co_spawn(task->strand, contend(m, ROUNDS, shared),
                                    asio::bind_cancellation_slot(task->signal.slot(), asio::use_future));
        tasks.push_back(std::move(task));
    }
    const auto until = [](std::function<bool()> done) { return ze_test::poll_until(done, 30s); };
    // Every posted cancellation refers to its task, so the tasks may only go once all have run:
    // a task can end while cancellations for it are still queued on its strand.
    const auto cancel = [&emitted](Task& t) {
        asio::post(t.strand, [&t, &emitted] {
            t.signal.emit(asio::cancellation_type::terminal);
            ++emitted;
        });
    };
    ASSERT_TRUE(until([&] { return m.waiting() == static_cast<std::size_t>(TASKS); }));
    cancel(*tasks[0]);
    ASSERT_TRUE(until([&] { return shared.aborted.load() > 0; }));
    hold.reset();
    // Cancellation is emitted on each task's own strand, as the asyncio bridge does it.
    constexpr int CANCELS = 2000;
    std::mt19937 rng(12345);
    for (int i = 0; i < CANCELS; ++i) {
        cancel(*tasks[rng() % TASKS]);
    }
    for (auto& t : tasks) {
        ASSERT_EQ(t->done.wait_for(60s), std::future_status::ready);
        t->done.get();
    }
    ASSERT_TRUE(until([&] { return emitted.load() == 1 + CANCELS; }));
    EXPECT_FALSE(shared.overlap.load());
    EXPECT_EQ(shared.counter, shared.acquired.load());
    EXPECT_GT(shared.aborted.load(), 0);
    EXPECT_EQ(shared.acquired.load() + shared.aborted.load(), static_cast<long>(TASKS) * ROUNDS);
    EXPECT_EQ(m.waiting(), 0u);
    EXPECT_TRUE(m.try_lock().has_value());
}

namespace {

// Like take_once, with a place taken before the coroutine was started.
asio::awaitable<void> take_ticket(rt::AsyncMutex::Ticket ticket, int id, std::vector<int>& order, Outcome& outcome) {
    try {
        auto guard = co_await ticket.acquire();
        order.push_back(id);
        outcome = Outcome::Acquired;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
        outcome = Outcome::Aborted;
    }
}

}  // namespace

// Places are served in the order they were taken, whatever the order in which their coroutines
// start; a place dropped unused, cancelled while queued, or granted and never acquired hands the
// lock on.
TEST(AsyncMutexTicket, ServedInTheOrderTakenWhateverTheStartOrder) {
    struct Case {
        bool held;        // the lock is held while the places are taken
        int dropped;      // this place's ticket is dropped without a coroutine (-1: none)
        int cancelled;    // this place's coroutine is cancelled while it waits (-1: none)
    };
    for (const Case c : {Case{true, -1, -1}, Case{false, -1, -1}, Case{true, 2, -1}, Case{false, 0, -1},
                         Case{true, -1, 3}, Case{true, 1, 4}}) {
        SCOPED_TRACE(testing::Message() << "held " << c.held << " dropped " << c.dropped << " cancelled "
                                        << c.cancelled);
        asio::io_context ctx;
        rt::AsyncMutex m;
        std::optional<rt::AsyncMutex::Guard> holder;
        if (c.held) {
            holder = m.try_lock();
        }
        constexpr int N = 6;
        std::vector<rt::AsyncMutex::Ticket> tickets;
        for (int i = 0; i < N; ++i) {
            tickets.push_back(m.queue());
        }
        EXPECT_FALSE(m.try_lock().has_value());  // nobody overtakes a queued place
        std::vector<int> order;
        std::vector<Outcome> outcomes(N, Outcome::Pending);
        std::vector<asio::cancellation_signal> signals(N);
        for (int i = N - 1; i >= 0; --i) {  // started in reverse
            if (i == c.dropped) {
                tickets[i] = rt::AsyncMutex::Ticket{};
                continue;
            }
            asio::co_spawn(ctx, take_ticket(std::move(tickets[i]), i, order, outcomes[i]),
                           asio::bind_cancellation_slot(signals[i].slot(), asio::detached));
        }
        ctx.poll();
        ctx.restart();
        if (c.cancelled >= 0) {
            signals[c.cancelled].emit(asio::cancellation_type::terminal);
        }
        holder.reset();
        ctx.run();
        std::vector<int> expected;
        for (int i = 0; i < N; ++i) {
            if (i != c.dropped && i != c.cancelled) {
                expected.push_back(i);
            }
        }
        EXPECT_EQ(order, expected);
        if (c.cancelled >= 0) {
            EXPECT_EQ(outcomes[c.cancelled], Outcome::Aborted);
        }
        EXPECT_EQ(m.waiting(), 0u);
        EXPECT_TRUE(m.try_lock().has_value());
    }
}

TEST(AsyncMutexTicket, GrantedTicketDroppedUnusedReleasesTheLock) {
    asio::io_context ctx;
    rt::AsyncMutex m;
    {
        rt::AsyncMutex::Ticket first = m.queue();  // granted at once: the lock was free
        EXPECT_FALSE(m.try_lock().has_value());
    }
    EXPECT_TRUE(m.try_lock().has_value());
    // A ticket whose coroutine took the lock releases it through its Guard only.
    std::vector<int> order;
    Outcome outcome = Outcome::Pending;
    asio::co_spawn(ctx, take_ticket(m.queue(), 7, order, outcome), asio::detached);
    ctx.run();
    EXPECT_EQ(order, std::vector<int>{7});
    EXPECT_TRUE(m.try_lock().has_value());
}
