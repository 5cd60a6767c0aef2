// An async mutex for coroutines: waiters are served in arrival order, and a waiting coroutine
// that is cancelled leaves the queue at once (the wait throws asio's operation_aborted).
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

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;
    ~AsyncMutex();

    // Suspends until the lock is ours; resumes on the awaiting coroutine's executor.
    asio::awaitable<Guard> lock();
    // The lock if nobody holds it or waits for it.
    std::optional<Guard> try_lock();

    // Waiters queued right now (tests and diagnostics).
    std::size_t waiting() const;

    struct Waiter;

private:
    void release() noexcept;
    void enqueue(std::shared_ptr<Waiter> waiter);
    void remove(const Waiter* waiter) noexcept;

    // Guards locked_ and waiters_; held only for list updates, never while a handler runs.
    mutable std::mutex state_mutex_;
    bool locked_ = false;
    std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace ze_zidev_ivo::runtime
