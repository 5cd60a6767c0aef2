// The shared multi-threaded run-time: one io_context run by a fixed pool of worker threads.
// Every background task and every awaitable operation of the module runs here.
//
// Lock order of the whole module. A thread that holds a lock takes only locks of later levels
// (and, within a level, later ones of the same list); it never takes the interpreter lock, calls
// Python or emits a log record (the logging bridge takes the interpreter lock) while it holds a
// state mutex or a filter bank. Every mutex's declaration names its place here.
//   1. The interpreter lock (GIL). Async locks are never awaited while holding it.
//   2. Client locks: a TCP client's client lock (every operation of the client, the lead-off
//      sender's included, in call order) and the Bluetooth write lock; the one mutex of a stream
//      object (PyTcpStream, MessageStream), held alone.
//   3. Connection locks: a TCP client's connection lock (the reader task takes only this one).
//   4. State mutexes, each a short critical section over copied data:
//      sample buffers EEG_CONFIG, EEG_BUFFER, EEG_BUFFER_LEN, and IMU_BUFFER, IMU_BUFFER_LEN;
//      lead-off state LEAD_OFF_CHIP, LEAD_OFF_LOOP_CHECK, IMP_SEQ_RESETS_LEFT, LEAD_OFF_FREQ,
//      LEAD_OFF_CURRENT, IMPEDANCE_VALUES, IMP_EEG_BUFFER_1 to IMP_EEG_BUFFER_4;
//      leaves, taken with nothing of this level held: callback slots, the receive task's parser
//      hand-over, a broadcast channel's ring, the logging bridge's target table, run-time internals.
//   5. Filter banks: NOISE_TYPE, BAND_STOP_50HZ, BAND_STOP_60HZ, BAND_PASS_IMPEDANCE.
// fork(): the process-wide mutexes of levels 4 and 5 are base::ForkMutex (ranked in this order,
// leaves last), which the forking thread takes just before the fork (base/process.hpp).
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
    // The same, but waits until `deadline` at most for workers still running a handler; those are
    // left running (the destructor joins them). Returns whether every other worker was joined.
    bool shutdown_until(std::chrono::steady_clock::time_point deadline) noexcept;
    bool is_shut_down() const noexcept;
    std::size_t thread_count() const noexcept;
    bool on_worker_thread() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The process-wide run-time; the first call in a process (a forked child too) creates it and starts
// its workers.
Runtime& shared();
// Whether shared() has been called (nothing starts before the first asynchronous call).
bool shared_started() noexcept;
// Interpreter exit: stops the shared run-time if it exists and joins its workers, waiting until
// `deadline` at most for one still busy in a handler (which is then left behind). It is never
// destroyed, so no suspended task is torn down after the interpreter is gone; a later shared()
// gets the stopped run-time, whose tasks never run. In a forked child it touches only the child's own
// run-time, never the parent's.
void shutdown_shared(std::chrono::steady_clock::time_point deadline) noexcept;

// Size of the shared pool: the hardware's concurrency within [2, 8].
std::size_t default_thread_count() noexcept;

}  // namespace ze_zidev_ivo::runtime
