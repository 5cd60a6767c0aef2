#include "runtime/async_mutex.hpp"

#include <atomic>
#include <cassert>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

namespace ze_zidev_ivo::runtime {

// One suspended lock(). The state decides, once, whether the wait is granted or cancelled;
// whichever side wins that exchange owns the handler.
struct AsyncMutex::Waiter {
    enum State : int { WAITING, GRANTED, CANCELLED };
    std::atomic<int> state{WAITING};
    AsyncMutex* mutex;

    explicit Waiter(AsyncMutex* m) : mutex(m) {}
    virtual ~Waiter() = default;
    // Posts the handler to its own executor; never runs it inline.
    virtual void complete(std::error_code ec) = 0;

    bool claim(State to) {
        int expected = WAITING;
        return state.compare_exchange_strong(expected, to, std::memory_order_acq_rel);
    }

    void cancel() {
        if (!claim(CANCELLED)) {
            return;  // already granted: the coroutine resumes with the lock and releases it itself
        }
        mutex->remove(this);
        complete(asio::error::operation_aborted);
    }
};

namespace {

template <typename Handler>
struct WaiterImpl final : AsyncMutex::Waiter {
    Handler handler;
    // Keeps the handler's execution context running while we wait.
    decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                          asio::execution::outstanding_work.tracked)) work;

    WaiterImpl(AsyncMutex* m, Handler h)
        : Waiter(m),
          handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)) {}

    void complete(std::error_code ec) override {
        auto ex = std::move(work);
        asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    }
};

// Installed in the waiting coroutine's cancellation slot; the slot keeps the waiter alive.
struct CancelWait {
    std::shared_ptr<AsyncMutex::Waiter> waiter;
    void operator()(asio::cancellation_type type) const {
        if (type != asio::cancellation_type::none) {
            waiter->cancel();
        }
    }
};

}  // namespace

AsyncMutex::~AsyncMutex() { assert(waiters_.empty() || !"AsyncMutex destroyed with waiters"); }

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
}

void AsyncMutex::Guard::unlock() noexcept {
    if (AsyncMutex* m = std::exchange(mutex_, nullptr)) {
        m->release();
    }
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lock(state_mutex_);
    if (locked_) {
        return std::nullopt;
    }
    locked_ = true;
    return Guard(this);
}

std::size_t AsyncMutex::waiting() const {
    std::lock_guard lock(state_mutex_);
    return waiters_.size();
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    if (auto guard = try_lock()) {
        co_return std::move(*guard);
    }
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
        [this](auto handler) {
            using H = decltype(handler);
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto waiter = std::make_shared<WaiterImpl<H>>(this, std::move(handler));
            if (slot.is_connected()) {
                slot.template emplace<CancelWait>(CancelWait{waiter});
            }
            enqueue(std::move(waiter));
        },
        asio::use_awaitable);
    // Ownership was handed over by release(): locked_ stayed true for us.
    co_return Guard(this);
}

void AsyncMutex::enqueue(std::shared_ptr<Waiter> waiter) {
    {
        std::lock_guard lock(state_mutex_);
        if (locked_) {
            waiters_.push_back(std::move(waiter));
            return;
        }
        // Released between try_lock and here.
        locked_ = true;
    }
    if (waiter->claim(Waiter::GRANTED)) {
        waiter->complete({});
    } else {
        release();
    }
}

void AsyncMutex::remove(const Waiter* waiter) noexcept {
    std::lock_guard lock(state_mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (it->get() == waiter) {
            waiters_.erase(it);
            return;
        }
    }
}

void AsyncMutex::release() noexcept {
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard lock(state_mutex_);
        while (!waiters_.empty()) {
            std::shared_ptr<Waiter> w = std::move(waiters_.front());
            waiters_.pop_front();
            if (w->claim(Waiter::GRANTED)) {
                next = std::move(w);
                break;
            }
            // Cancelled and about to be completed by its cancel handler.
        }
        if (!next) {
            locked_ = false;
            return;
        }
    }
    next->complete({});
}

}  // namespace ze_zidev_ivo::runtime
