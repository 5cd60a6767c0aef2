#include "runtime/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "base/log.hpp"
#include "base/process.hpp"

namespace ze_zidev_ivo::runtime {
namespace {

constexpr const char* TARGET = "ze_zidev_ivo::runtime";

}  // namespace

struct Runtime::Impl {
    asio::io_context ctx;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    // Guards threads and finished; never held while a worker runs a handler of ours.
    std::mutex mutex;
    std::condition_variable finished_cv;
    std::vector<std::thread> threads;         // not yet joined
    std::vector<std::thread::id> finished;    // workers that left run() for good
    std::vector<std::thread::id> thread_ids;  // fixed at construction
    std::atomic<bool> stopping{false};
    std::size_t count;

    bool has_finished(std::thread::id id) const {
        return std::find(finished.begin(), finished.end(), id) != finished.end();
    }

    explicit Impl(std::size_t n) : ctx(static_cast<int>(n)), work(ctx.get_executor()), count(n) {}

    void run_worker() {
        // A plain handler that throws would end run(); the worker carries on with the next one.
        for (;;) {
            try {
                ctx.run();
                break;
            } catch (const std::exception& e) {
                ZE_ERROR(TARGET, "Run-time handler failed: {}", e.what());
            } catch (...) {
                ZE_ERROR(TARGET, "Run-time handler failed: {}", "unknown exception");
            }
        }
        {
            std::lock_guard lock(mutex);
            finished.push_back(std::this_thread::get_id());
        }
        finished_cv.notify_all();
    }

    // Stops, then joins the workers (all but the calling one) that leave run() before the
    // deadline; the others stay listed. Returns whether none but the caller is left.
    bool stop_and_join(std::optional<std::chrono::steady_clock::time_point> deadline) {
        const auto self = std::this_thread::get_id();
        {
            std::lock_guard lock(mutex);
            stopping.store(true);
            work.reset();
        }
        ctx.stop();
        std::vector<std::thread> done;
        bool all = true;
        {
            std::unique_lock lock(mutex);
            auto others_finished = [&] {
                return std::all_of(threads.begin(), threads.end(), [&](const std::thread& t) {
                    return t.get_id() == self || has_finished(t.get_id());
                });
            };
            if (deadline) {
                all = finished_cv.wait_until(lock, *deadline, others_finished);
            } else {
                finished_cv.wait(lock, others_finished);
            }
            for (auto& t : threads) {
                if (t.get_id() != self && has_finished(t.get_id())) {
                    done.push_back(std::move(t));
                }
            }
            std::erase_if(threads, [](const std::thread& t) { return !t.joinable(); });
        }
        for (auto& t : done) {
            t.join();
        }
        return all;
    }
};

Runtime::Runtime(std::size_t threads) : impl_(std::make_unique<Impl>(std::max<std::size_t>(threads, 1))) {
    std::lock_guard lock(impl_->mutex);
    impl_->threads.reserve(impl_->count);
    for (std::size_t i = 0; i < impl_->count; ++i) {
        impl_->threads.emplace_back([impl = impl_.get()] { impl->run_worker(); });
        impl_->thread_ids.push_back(impl_->threads.back().get_id());
    }
}

Runtime::~Runtime() { shutdown(); }

asio::any_io_executor Runtime::executor() const noexcept { return impl_->ctx.get_executor(); }

asio::any_io_executor Runtime::make_strand() const { return asio::make_strand(impl_->ctx); }

void Runtime::spawn(asio::awaitable<void> task) const {
    asio::co_spawn(impl_->ctx, std::move(task), [](std::exception_ptr e) {
        if (!e) {
            return;
        }
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            ZE_ERROR(TARGET, "Background task failed: {}", ex.what());
        } catch (...) {
            ZE_ERROR(TARGET, "Background task failed: {}", "unknown exception");
        }
    });
}

void Runtime::shutdown() noexcept { impl_->stop_and_join(std::nullopt); }

bool Runtime::shutdown_until(std::chrono::steady_clock::time_point deadline) noexcept {
    return impl_->stop_and_join(deadline);
}

bool Runtime::is_shut_down() const noexcept { return impl_->stopping.load(); }

std::size_t Runtime::thread_count() const noexcept { return impl_->count; }

bool Runtime::on_worker_thread() const noexcept {
    const auto self = std::this_thread::get_id();
    return std::find(impl_->thread_ids.begin(), impl_->thread_ids.end(), self) != impl_->thread_ids.end();
}

namespace {

// The shared run-time of this process. A forked child gets its own on first use: the parent's
// workers are not in the child, and its Runtime is left alone (never stopped, joined or destroyed
// there), since its mutexes and condition variables may be held or waited on by those workers.
struct SharedSlot {
    // Created on first use and never destroyed (see shutdown_shared).
    std::atomic<Runtime*> runtime{nullptr};
    // Guards the creation of runtime, and shut_down.
    std::mutex mutex;
    bool shut_down = false;
};

base::PerProcess<SharedSlot> SHARED;

}  // namespace

std::size_t default_thread_count() noexcept {
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
}

Runtime& shared() {
    SharedSlot& slot = SHARED.get();
    if (Runtime* rt = slot.runtime.load(std::memory_order_acquire)) {
        return *rt;
    }
    std::lock_guard lock(slot.mutex);
    if (Runtime* rt = slot.runtime.load(std::memory_order_relaxed)) {
        return *rt;
    }
    auto* rt = new Runtime(default_thread_count());
    if (slot.shut_down) {
        rt->shutdown();
    }
    slot.runtime.store(rt, std::memory_order_release);
    return *rt;
}

bool shared_started() noexcept { return SHARED.get().runtime.load(std::memory_order_acquire) != nullptr; }

void shutdown_shared(std::chrono::steady_clock::time_point deadline) noexcept {
    SharedSlot& slot = SHARED.get();
    Runtime* rt;
    {
        std::lock_guard lock(slot.mutex);
        slot.shut_down = true;
        rt = slot.runtime.load(std::memory_order_relaxed);
    }
    if (rt != nullptr) {
        // A worker still busy in a handler (a Python callback that does not return) is left to
        // the process's end rather than hanging the exit.
        rt->shutdown_until(deadline);
    }
}

}  // namespace ze_zidev_ivo::runtime
