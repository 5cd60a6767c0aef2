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

struct HandlerBase {
    virtual ~HandlerBase() = default;
    virtual void post(std::error_code ec) = 0;
};

template <typename Handler>
struct HandlerImpl final : HandlerBase {
    Handler handler;
    decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                          asio::execution::outstanding_work.tracked)) work;

    explicit HandlerImpl(Handler h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)) {}

    void post(std::error_code ec) override {
        auto ex = std::move(work);
        asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    }
};

}  // namespace

// A queued place whose coroutine may not be waiting yet: the outcome is kept until acquire()
// brings its handler.
struct AsyncMutex::TicketWaiter final : AsyncMutex::Waiter, std::enable_shared_from_this<TicketWaiter> {
    explicit TicketWaiter(AsyncMutex* m) : Waiter(m) {}

    // Guards done, outcome, handler and acquired; a leaf, held only to hand the outcome over.
    std::mutex handoff;
    bool done = false;
    std::error_code outcome;
    std::unique_ptr<HandlerBase> handler;
    bool acquired = false;  // the Guard was handed out

    void complete(std::error_code ec) override {
        std::unique_ptr<HandlerBase> h;
        {
            std::lock_guard lock(handoff);
            if (!handler) {
                done = true;
                outcome = ec;
                return;
            }
            h = std::move(handler);
        }
        h->post(ec);
    }
};

AsyncMutex::Ticket AsyncMutex::queue() {
    auto waiter = std::make_shared<TicketWaiter>(this);
    enqueue(waiter);
    return Ticket(std::move(waiter));
}

AsyncMutex::Ticket& AsyncMutex::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        give_up();
        waiter_ = std::move(other.waiter_);
    }
    return *this;
}

void AsyncMutex::Ticket::give_up() noexcept {
    std::shared_ptr<TicketWaiter> w = std::move(waiter_);
    if (!w) {
        return;
    }
    if (w->claim(Waiter::CANCELLED)) {
        w->mutex->remove(w.get());  // still queued: the place goes
        return;
    }
    bool acquired = false;
    {
        std::lock_guard lock(w->handoff);
        acquired = w->acquired;
    }
    if (!acquired && w->state.load() == Waiter::GRANTED) {
        w->mutex->release();  // granted but never taken: the next place gets it
    }
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::Ticket::acquire() {
    std::shared_ptr<TicketWaiter> w = waiter_;
    // The initiation captures a plain pointer: g++ 12 may destroy a co_await operand's temporaries
    // twice, which a captured shared_ptr does not survive.
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
        [raw = w.get()](auto handler) {
            using H = decltype(handler);
            std::shared_ptr<TicketWaiter> w = raw->shared_from_this();
            // Installed before the handler can be completed elsewhere: once stored, the handler may
            // resume the coroutine on another thread, which then owns the slot.
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                slot.template emplace<CancelWait>(CancelWait{w});
            }
            std::error_code ec;
            bool ready = false;
            {
                std::lock_guard lock(w->handoff);
                if (w->done) {
                    ready = true;
                    ec = w->outcome;
                } else {
                    w->handler = std::make_unique<HandlerImpl<H>>(std::move(handler));
                }
            }
            if (ready) {
                HandlerImpl<H>(std::move(handler)).post(ec);
            }
        },
        asio::use_awaitable);
    {
        std::lock_guard lock(w->handoff);
        w->acquired = true;
    }
    co_return AsyncMutex::adopt(w->mutex);
}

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
