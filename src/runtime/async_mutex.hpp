// An async mutex for coroutines: waiters are served in arrival order, and a waiting coroutine
// that is cancelled leaves the queue at once (the wait throws asio's operation_aborted).
//   auto guard = co_await mutex.lock();
// A place in the queue can also be taken before the coroutine runs, so that operations started
// one after the other get the lock in that order whichever of their coroutines runs first:
//   AsyncMutex::Ticket t = mutex.queue();      // in the synchronous part of the call
//   auto guard = co_await t.acquire();         // later, in the operation
// Each mutex's declaration names its place in the module's lock order (runtime/runtime.hpp).
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>

namespace ze_zidev_ivo::runtime {

class AsyncMutex {
public:
    // Ownership of the lock; unlocks on destruction. Movable, so it can cross co_returns.
    class [[nodiscard]] Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : mutex_(other.mutex_) { other.mutex_ = nullptr; }
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        void unlock() noexcept;
        bool owns_lock() const noexcept { return mutex_ != nullptr; }
        explicit operator bool() const noexcept { return owns_lock(); }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* mutex) noexcept : mutex_(mutex) {}
        AsyncMutex* mutex_ = nullptr;
    };

    struct TicketWaiter;

    // A place in the queue. Dropping it gives the place up, or the lock if it was granted and
    // never acquired; it must not outlive its mutex.
    class [[nodiscard]] Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept = default;
        Ticket& operator=(Ticket&& other) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() { give_up(); }

        // Suspends until this place's turn; resumes on the awaiting coroutine's executor. Once.
        // Cancelled while waiting: the place is given up and the wait throws operation_aborted.
        asio::awaitable<Guard> acquire();
        bool valid() const noexcept { return waiter_ != nullptr; }

    private:
        friend class AsyncMutex;
        explicit Ticket(std::shared_ptr<TicketWaiter> w) noexcept : waiter_(std::move(w)) {}
        void give_up() noexcept;
        std::shared_ptr<TicketWaiter> waiter_;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;
    ~AsyncMutex();

    // Suspends until the lock is ours; resumes on the awaiting coroutine's executor.
    asio::awaitable<Guard> lock();
    // The lock if nobody holds it or waits for it.
    std::optional<Guard> try_lock();
    // Takes the next place in the queue now, without suspending.
    Ticket queue();

    // Waiters queued right now (tests and diagnostics).
    std::size_t waiting() const;

    struct Waiter;

private:
    static Guard adopt(AsyncMutex* mutex) noexcept { return Guard(mutex); }
    void release() noexcept;
    void enqueue(std::shared_ptr<Waiter> waiter);
    void remove(const Waiter* waiter) noexcept;

    // Guards locked_ and waiters_; held only for list updates, never while a handler runs.
    mutable std::mutex state_mutex_;
    bool locked_ = false;
    std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace ze_zidev_ivo::runtime
