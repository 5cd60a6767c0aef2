// The shared multi-threaded run-time: one io_context run by a fixed pool of worker threads.
// Every background task and every awaitable operation of the module runs here.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <asio/awaitable.hpp>

namespace ze_zidev_ivo::runtime {

class Runtime {
public:
    explicit Runtime(std::size_t threads);
    // Stops and joins; handlers still queued are destroyed with the io_context.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor() const noexcept;
    // A strand of this run-time: handlers given to it never run concurrently.
    asio::any_io_executor make_strand() const;
    // Starts a detached task; an exception escaping it is logged and goes no further.
    void spawn(asio::awaitable<void> task) const;
    // Stops the io_context and joins the workers. Idempotent and safe from any thread, a worker
    // included (that one is joined later, by the destructor or a shutdown on another thread).
    // Tasks queued or suspended never run again.
    void shutdown() noexcept;
    // The same, but waits at most `limit` for workers still running a handler; those are left
    // running (the destructor joins them). Returns whether every other worker was joined.
    bool shutdown_within(std::chrono::milliseconds limit) noexcept;
    bool is_shut_down() const noexcept;
    std::size_t thread_count() const noexcept;
    bool on_worker_thread() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The process-wide run-time; the first call creates it and starts its workers.
Runtime& shared();
// Whether shared() has been called (nothing starts before the first asynchronous call).
bool shared_started() noexcept;
// Interpreter exit: stops the shared run-time if it exists and joins its workers, waiting at most
// two seconds for one still busy in a handler (which is then left behind). It is never destroyed,
// so no suspended task is torn down after the interpreter is gone; a later shared() gets the
// stopped run-time, whose tasks never run.
void shutdown_shared() noexcept;

// Size of the shared pool: the hardware's concurrency within [2, 8].
std::size_t default_thread_count() noexcept;

}  // namespace ze_zidev_ivo::runtime
