/*
 * Exercises a broadcast channel in which senders push into a bounded ring and each receiver reads
 * at its own position. The simpler tests work on one thread with try_recv, emptying receivers
 * through drain; the asynchronous ones run coroutines on Pool threads and hand results back
 * through futures, so the test thread can bound its waits. Sent values mostly count up from zero,
 * which lets a test work out from a value which items were lost, kept or repeated. A receiver is
 * due only what is sent after it subscribed, so subscription must come before the sends under
 * test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "runtime/broadcast.hpp"

namespace zr = ze_zidev_ivo::runtime;
using namespace std::chrono_literals;

namespace {

// Upper limit for waits that should succeed; a passing run returns as soon as the result is there.
// The short waits of 20 or 50 ms elsewhere are the opposite: they expect a timeout, to show that a
// receive is really pending.
constexpr auto BOUND = 20s;

template <typename T>
std::vector<std::optional<zr::RecvError>> drain(typename zr::Broadcast<T>::Receiver& rx,
                                                std::vector<T>& items) {
    // A lag is recorded and reading goes on, because the items still kept follow it. Any other
    // error ends the loop, so the list is never empty and its last entry is Empty or Closed;
    // callers rely on that when they use back().
    std::vector<std::optional<zr::RecvError>> errors;
    for (;;) {
        auto r = rx.try_recv();
        if (r.ok()) {
            items.push_back(r.value());
            continue;
        }
        errors.push_back(r.error());
        if (r.error().kind != zr::RecvError::Lagged) {
            return errors;
        }
    }
}

// Runs the io_context on a few threads for the life of the object.
struct Pool {
    // The work guard keeps run() from returning while no handler is queued. It has to exist before
    // the threads start, or they could find nothing to do and exit at once.
    explicit Pool(int n) : work(asio::make_work_guard(io)) {
        for (int i = 0; i < n; ++i) {
            threads.emplace_back([this] { io.run(); });
        }
    }
    ~Pool() {
        // The guard is released and the context stopped before joining, so a coroutine that still
        // waits cannot hold up the join. Handlers not yet run at that point are left unrun.
        work.reset();
        io.stop();
        for (auto& t : threads) {
            t.join();
        }
    }
    // Declaration order matters: the guard is built from io, and members are destroyed in reverse,
    // so io outlives both the guard and the thread objects.
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::vector<std::thread> threads;
};

// co_spawn needs a default-constructible result; the receive result has no empty state.
template <typename Rx>
auto boxed_recv(Rx& rx) -> asio::awaitable<std::unique_ptr<decltype(rx.try_recv())>> {
    // The receiver is held by reference across the suspension, so it must outlive the coroutine.
    // The result type is taken from try_recv, which yields the same kind of result as recv.
    co_return std::make_unique<decltype(rx.try_recv())>(co_await rx.recv());
}

}  // namespace

// A receiver starts at the position the channel has when it subscribes: the late one joins after
// item 1 and therefore sees only 2 and 3.
TEST(Broadcast, ReceiversSeeItemsSentAfterSubscribing) {
    zr::Broadcast<int> tx(8);
    auto early = tx.subscribe();
    tx.send(1);
    auto late = tx.subscribe();
    tx.send(2);
    tx.send(3);

    std::vector<int> a, b;
    EXPECT_EQ(drain<int>(early, a).back(), zr::RecvError{zr::RecvError::Empty});
    EXPECT_EQ(drain<int>(late, b).back(), zr::RecvError{zr::RecvError::Empty});
    EXPECT_EQ(a, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(b, (std::vector<int>{2, 3}));
}

TEST(Broadcast, LagReportsTheExactCountAndResumesAtTheOldestKept) {
    // Lost items are those sent after the receiver's position that no longer fit in the ring, so
    // what was already read does not count as lost.
    struct Case {
        std::size_t capacity;
        int read_first;  // items read before the burst
        int sent;
        std::uint64_t lost;
        int first_after;
    };
    // Traced for {4, 3, 10, 3, 6}: items 0 to 2 are read, then 3 to 9 are sent. The ring keeps the
    // last four, 6 to 9, so 3, 4 and 5 are lost and reading resumes at 6.
    const Case cases[] = {
        {4, 0, 4, 0, 0},    // exactly full: no loss
        {4, 0, 5, 1, 1},    // one over
        {4, 0, 10, 6, 6},
        {4, 3, 10, 3, 6},   // partly read before falling behind
        {1, 0, 3, 2, 2},
        {16384, 0, 16384 + 12, 12, 12},
    };
    for (const auto& c : cases) {
        zr::Broadcast<int> tx(c.capacity);
        auto rx = tx.subscribe();
        int n = 0;
        // Each of these items is read straight after its send, so the receiver is level with the
        // sender when the burst begins. The burst then continues the same numbering.
        for (; n < c.read_first; ++n) {
            tx.send(n);
            ASSERT_TRUE(rx.try_recv().ok());
        }
        for (; n < c.sent; ++n) {
            tx.send(n);
        }
        std::vector<int> items;
        auto errors = drain<int>(rx, items);
        SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << " sent " << c.sent);
        if (c.lost == 0) {
            // Without loss the only error is the final Empty. With loss there is exactly one
            // Lagged in front of it, carrying the whole count rather than one report per item.
            ASSERT_EQ(errors.size(), 1u);
        } else {
            ASSERT_EQ(errors.size(), 2u);
            EXPECT_EQ(*errors[0], (zr::RecvError{zr::RecvError::Lagged, c.lost}));
        }
        EXPECT_EQ(errors.back()->kind, zr::RecvError::Empty);
        ASSERT_FALSE(items.empty());
        EXPECT_EQ(items.front(), c.first_after);
        EXPECT_EQ(items.back(), c.sent - 1);
        // Everything from the first kept item to the last sent one must arrive: 10 sent with 6
        // first gives 4 items, the full capacity.
        EXPECT_EQ(items.size(), std::size_t(c.sent - c.first_after));
    }
}

TEST(Broadcast, ClosedAfterEverySenderIsGoneAndTheRestIsDrained) {
    std::optional<zr::Broadcast<int>> tx(std::in_place, 4);
    auto rx = tx->subscribe();
    // A copy is a second sender on the same channel, not a new channel: the receiver made from the
    // original later gets what the copy sends.
    std::optional<zr::Broadcast<int>> copy = *tx;
    tx->send(1);
    tx.reset();
    auto r = rx.try_recv();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), 1);
    EXPECT_EQ(rx.try_recv().error().kind, zr::RecvError::Empty);  // the copy keeps it open
    copy->send(2);
    copy.reset();
    std::vector<int> items;
    // Item 2 was sent before the last sender went, so it is still delivered, and Closed comes only
    // after it. The further try_recv shows that Closed is a lasting state.
    EXPECT_EQ(drain<int>(rx, items).back(), zr::RecvError{zr::RecvError::Closed});
    EXPECT_EQ(items, std::vector<int>{2});
    EXPECT_EQ(rx.try_recv().error().kind, zr::RecvError::Closed);
}

TEST(Broadcast, ItemsAreReleasedOnceEveryReceiverPassedThem) {
    zr::Broadcast<std::shared_ptr<int>> tx(8);
    auto item = std::make_shared<int>(7);
    std::weak_ptr<int> watch = item;

    tx.send(item);  // no receiver: not stored
    EXPECT_EQ(watch.use_count(), 1);

    auto a = tx.subscribe();
    std::optional<zr::Broadcast<std::shared_ptr<int>>::Receiver> b(tx.subscribe());
    tx.send(std::move(item));
    // The test moved its own reference away, so the count of 1 is the channel's: one stored item
    // serves both receivers.
    EXPECT_EQ(watch.use_count(), 1);
    EXPECT_TRUE(a.try_recv().ok());
    EXPECT_FALSE(watch.expired());  // b has not read it
    // Dropping the receiver that lagged behind counts as passing its unread items. Since the other
    // one has read the item already, nobody needs it and it is freed at once.
    b.reset();
    EXPECT_TRUE(watch.expired());

    // Overwritten items are released too.
    auto c = std::make_shared<int>(1);
    std::weak_ptr<int> watch_c = c;
    tx.send(std::move(c));
    // The remaining receiver reads none of these. The ring holds 8, so the eighth send after the
    // watched item pushes it out.
    for (int i = 0; i < 8; ++i) {
        tx.send(std::make_shared<int>(i));
    }
    EXPECT_TRUE(watch_c.expired());
}

TEST(Broadcast, AsyncReceiversGetEveryItemInOrderAcrossThreads) {
    constexpr int ITEMS = 20000;
    constexpr int RECEIVERS = 4;
    Pool pool(4);
    std::optional<zr::Broadcast<int>> tx(std::in_place, 64);

    std::vector<std::future<std::pair<std::vector<int>, std::uint64_t>>> results;
    for (int i = 0; i < RECEIVERS; ++i) {
        // The receivers subscribe here, before the producer thread exists, so each is due all
        // 20000 items. The receiver lives in the lambda's capture; co_spawn keeps that function
        // object alive while the coroutine runs.
        results.push_back(asio::co_spawn(
            pool.io,
            [rx = tx->subscribe()]() mutable -> asio::awaitable<std::pair<std::vector<int>, std::uint64_t>> {
                std::vector<int> got;
                std::uint64_t lost = 0;
                for (;;) {
                    auto r = co_await rx.recv();
                    if (r.ok()) {
                        got.push_back(r.value());
                    } else if (r.error().kind == zr::RecvError::Lagged) {
                        lost += r.error().lagged;
                    } else {
                        EXPECT_EQ(r.error().kind, zr::RecvError::Closed);
                        co_return std::pair{std::move(got), lost};
                    }
                }
            },
            asio::use_future));
    }
    std::thread producer([&] {
        for (int i = 0; i < ITEMS; ++i) {
            tx->send(i);
            if (i % 256 == 0) {
                std::this_thread::yield();
            }
        }
        // Destroying the only sender closes the channel, which is what ends the receiver loops and
        // makes their futures ready.
        tx.reset();
    });
    producer.join();
    for (auto& f : results) {
        ASSERT_EQ(f.wait_for(BOUND), std::future_status::ready);
        auto [got, lost] = f.get();
        // With a ring of 64 a slow receiver may lag, so the number received varies between runs,
        // but received plus lost must account for every send.
        EXPECT_EQ(got.size() + lost, std::size_t(ITEMS));
        // Strictly rising values allow gaps from lag but neither repeats nor reordering.
        for (std::size_t k = 1; k < got.size(); ++k) {
            ASSERT_LT(got[k - 1], got[k]);
        }
        ASSERT_FALSE(got.empty());
        // The newest item can't be overwritten, as nothing follows it, so even the slowest
        // receiver ends with it.
        EXPECT_EQ(got.back(), ITEMS - 1);
    }
}

TEST(Broadcast, WaitingRecvWakesOnSendAndOnClose) {
    Pool pool(2);
    std::optional<zr::Broadcast<int>> tx(std::in_place, 4);
    auto rx = tx->subscribe();
    auto next = [&] {
        return asio::co_spawn(pool.io, boxed_recv(rx), asio::use_future);
    };
    auto first = next();
    // The timeout shows that the receive is suspended, so the send below has to wake it instead of
    // being found on the first look.
    EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);
    tx->send(5);
    ASSERT_EQ(first.wait_for(BOUND), std::future_status::ready);
    EXPECT_EQ(first.get()->value(), 5);

    auto second = next();
    EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
    tx.reset();
    ASSERT_EQ(second.wait_for(BOUND), std::future_status::ready);
    EXPECT_EQ(second.get()->error().kind, zr::RecvError::Closed);
}

TEST(Broadcast, CancelledRecvLeavesNoWaiterBehind) {
    Pool pool(2);
    // Cancellation slots are not thread-safe: the emitter and the coroutine share a strand.
    auto strand = asio::make_strand(pool.io);
    zr::Broadcast<std::shared_ptr<int>> tx(4);
    auto rx = tx.subscribe();

    // A coroutine passes terminal cancellation to the operation it waits on.
    {
        asio::cancellation_signal signal;
        std::promise<std::exception_ptr> done;
        // The handler runs on the strand with the exception, if there was one, and the boxed
        // result. Only the exception matters here: a cancelled receive ends by throwing.
        asio::co_spawn(strand, boxed_recv(rx),
                       asio::bind_cancellation_slot(
                           signal.slot(), [&](std::exception_ptr e, auto) { done.set_value(e); }));
        auto f = done.get_future();
        EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
        asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
        ASSERT_EQ(f.wait_for(BOUND), std::future_status::ready);
        auto e = f.get();
        ASSERT_TRUE(e);
        try {
            std::rethrow_exception(e);
        } catch (const asio::system_error& err) {
            EXPECT_EQ(err.code(), asio::error::operation_aborted);
        }
    }
    // The wait itself honours every cancellation type.
    for (auto type : {asio::cancellation_type::terminal, asio::cancellation_type::partial,
                      asio::cancellation_type::total}) {
        asio::cancellation_signal signal;
        std::promise<std::error_code> done;
        // By default a coroutine from co_spawn lets only terminal cancellation through, so partial
        // and total are tried on the wait directly, with a plain handler that gets the error code.
        rx.wait_ready(asio::bind_cancellation_slot(
            signal.slot(), asio::bind_executor(strand, [&](std::error_code ec) { done.set_value(ec); })));
        auto f = done.get_future();
        EXPECT_EQ(f.wait_for(20ms), std::future_status::timeout);
        asio::post(strand, [&] { signal.emit(type); });
        ASSERT_EQ(f.wait_for(BOUND), std::future_status::ready);
        EXPECT_EQ(f.get(), asio::error::operation_aborted);
    }

    // The cancelled waits are gone: a send reaches the next wait only, and the item is released
    // when it has been read (a dangling handler would hold it or crash under ASan).
    auto item = std::make_shared<int>(3);
    std::weak_ptr<int> watch = item;
    auto f = asio::co_spawn(pool.io, boxed_recv(rx), asio::use_future);
    tx.send(std::move(item));
    ASSERT_EQ(f.wait_for(BOUND), std::future_status::ready);
    EXPECT_EQ(*f.get()->value(), 3);
    EXPECT_TRUE(watch.expired());
}

TEST(Broadcast, CancelRacingWithSendNeverLosesOrDuplicates) {
    Pool pool(4);
    auto strand = asio::make_strand(pool.io);
    zr::Broadcast<int> tx(1024);
    constexpr int ROUNDS = 300;
    int completed = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        // A new receiver each round is due exactly one item, the one sent in that round. Shared
        // ownership lets the coroutine and the check after it use the same receiver.
        auto rx = std::make_shared<zr::Broadcast<int>::Receiver>(tx.subscribe());
        auto signal = std::make_shared<asio::cancellation_signal>();
        std::promise<bool> done;
        asio::co_spawn(strand, [rx]() -> asio::awaitable<int> {
                           auto r = co_await rx->recv();
                           co_return r.value();
                       },
                       asio::bind_cancellation_slot(signal->slot(), [&](std::exception_ptr e, int v) {
                           EXPECT_TRUE(e || v == round);
                           done.set_value(!e);
                       }));
        // The coroutine and the cancellation are queued on one strand, in that order, while the
        // send comes from this thread. So the item may arrive before the wait, during it, or after
        // the cancellation.
        asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
        tx.send(round);
        auto f = done.get_future();
        ASSERT_EQ(f.wait_for(BOUND), std::future_status::ready);
        const bool got = f.get();
        completed += got;
        // Whichever won, the item was taken exactly once or is still due.
        auto rest = rx->try_recv();
        // A completed receive must have moved the position past the item, and a cancelled one must
        // have left it in place, so a later read still finds it.
        if (got) {
            EXPECT_EQ(rest.error().kind, zr::RecvError::Empty);
        } else {
            ASSERT_TRUE(rest.ok());
            EXPECT_EQ(rest.value(), round);
        }
    }
    // How often the send wins depends on scheduling, so the number is recorded and not asserted.
    RecordProperty("completed_before_cancel", completed);
}

TEST(Broadcast, DroppingAReceiverAbortsItsPendingWait) {
    Pool pool(2);
    zr::Broadcast<int> tx(4);
    auto rx = std::make_unique<zr::Broadcast<int>::Receiver>(tx.subscribe());
    std::promise<std::error_code> done;
    rx->wait_ready([&](std::error_code ec) { done.set_value(ec); });
    // The handler must still be called, with operation_aborted, and not be dropped along with the
    // receiver; otherwise the future would never become ready.
    rx.reset();
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(BOUND), std::future_status::ready);
    EXPECT_EQ(f.get(), asio::error::operation_aborted);
    EXPECT_EQ(tx.receiver_count(), 0u);
}

// Batches under one lock: receivers see what one-by-one sends would give them, lag counts
// included, and what the ring evicted comes back to the caller.
TEST(Broadcast, SendAllIsSendOneByOneUnderOneLock) {
    struct Case {
        std::size_t capacity;
        std::vector<int> batches;  // sizes, sent in turn
    };
    const Case cases[] = {
        {4, {3}}, {4, {4}}, {4, {5}}, {4, {2, 3, 10}}, {1, {3, 1}}, {16, {40}}, {8, {0, 8, 0, 9}},
    };
    // Two channels of equal capacity get the same numbers, one item by item and one in batches.
    // For {4, {2, 3, 10}} that is 0 to 14: both receivers should report 11 lost and then read 11
    // to 14.
    for (const auto& c : cases) {
        zr::Broadcast<int> one(c.capacity);
        zr::Broadcast<int> all(c.capacity);
        auto rx_one = one.subscribe();
        auto rx_all = all.subscribe();
        int n = 0;
        for (const int size : c.batches) {
            std::vector<int> batch;
            for (int k = 0; k < size; ++k, ++n) {
                one.send(n);
                batch.push_back(n);
            }
            // The call may overwrite the elements of the batch with evicted items, so the batch is
            // built anew for every round.
            all.send_all(batch);
        }
        std::vector<int> got_one, got_all;
        const auto errors_one = drain<int>(rx_one, got_one);
        EXPECT_EQ(drain<int>(rx_all, got_all), errors_one) << "capacity " << c.capacity;
        EXPECT_EQ(got_all, got_one) << "capacity " << c.capacity;
    }

    // An unread ring is full of the first items: a batch gets them back in their place.
    zr::Broadcast<std::shared_ptr<int>> tx(3);
    auto rx = tx.subscribe();
    std::vector<std::shared_ptr<int>> first{std::make_shared<int>(0), std::make_shared<int>(1),
                                            std::make_shared<int>(2)};
    std::weak_ptr<int> oldest = first[0];
    tx.send_all(first);
    // The ring had three free slots, so nothing was evicted and the caller gets null pointers back
    // in place of its items.
    EXPECT_TRUE(std::all_of(first.begin(), first.end(), [](const auto& p) { return p == nullptr; }));
    std::vector<std::shared_ptr<int>> second{std::make_shared<int>(3), std::make_shared<int>(4)};
    // Two items enter a full ring of three: 0 and 1 come back in the batch, and 2, 3 and 4 stay.
    // The receiver therefore sees a lag of 2 and then item 2.
    tx.send_all(second);
    ASSERT_TRUE(second[0] && second[1]);
    EXPECT_EQ(*second[0], 0);
    EXPECT_EQ(*second[1], 1);
    second.clear();
    EXPECT_TRUE(oldest.expired());  // freed by the caller, not inside the channel
    auto lag = rx.try_recv();
    EXPECT_EQ(lag.error(), (zr::RecvError{zr::RecvError::Lagged, 2}));
    EXPECT_EQ(*rx.try_recv().value(), 2);
}

TEST(Broadcast, ABatchWakesAWaitingReceiverOnce) {
    Pool pool(2);
    zr::Broadcast<int> tx(64);
    auto rx = tx.subscribe();
    std::atomic<int> wakes{0};
    std::atomic<int> received{0};
    auto task = [&]() -> asio::awaitable<void> {
        while (received < 40) {
            // This only signals that something can be read and takes nothing. The inner loop then
            // empties the ring, so one wake can cover a whole batch of 20.
            co_await rx.wait_ready(asio::use_awaitable);
            ++wakes;
            while (rx.try_recv().ok()) {
                ++received;
            }
        }
    };
    auto done = asio::co_spawn(pool.io, task(), asio::use_future);
    for (int b = 0; b < 2; ++b) {
        // Once the previous batch is taken the receiver is waiting, or about to.
        const auto limit = std::chrono::steady_clock::now() + BOUND;
        while (received < 20 * b && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(1ms);
        }
        // Gives the receiver time to leave its inner loop and wait again. A batch arriving earlier
        // could be picked up within the previous wake, and the count would be 1 instead of 2.
        std::this_thread::sleep_for(10ms);
        std::vector<int> batch(20, b);
        tx.send_all(batch);
    }
    ASSERT_EQ(done.wait_for(BOUND), std::future_status::ready);
    EXPECT_EQ(received, 40);
    EXPECT_EQ(wakes, 2);
}

// A task that keeps finding items ready must not starve the receivers its own sends woke: on one
// thread, they run before it has worked through everything.
TEST(Broadcast, BusyReceiverStepsAsideForThoseItWoke) {
    asio::io_context io(1);
    zr::Broadcast<int> in(256);
    zr::Broadcast<int> out(256);
    auto rx_in = in.subscribe();
    auto rx_out = out.subscribe();
    // All 200 items fit in either ring of 256, so no receive can report a lag and value() can be
    // used without checking.
    for (int i = 0; i < 200; ++i) {
        in.send(i);
    }
    int consumed = 0;
    int consumed_when_done = -1;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 200; ++i) {
            auto r = co_await rx_in.recv();
            out.send(r.value());
        }
        // Notes how far the second coroutine had come when the first finished. Had the first run
        // through without giving way, this would be 0; if it never finishes, the -1 stays and the
        // last check fails.
        consumed_when_done = consumed;
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        while (consumed < 200) {
            auto r = co_await rx_out.recv();
            EXPECT_EQ(r.value(), consumed);
            ++consumed;
        }
    }, asio::detached);
    // Runs both coroutines on this thread alone, so the second can progress only when the first
    // suspends. It returns early once both are done.
    io.run_for(BOUND);
    EXPECT_EQ(consumed, 200);
    EXPECT_GT(consumed_when_done, 100);
}
