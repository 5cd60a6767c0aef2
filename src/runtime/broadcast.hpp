// Broadcast<T>: a bounded multi-producer, multi-consumer channel in which every receiver sees every
// item sent after it subscribed.
//
//   runtime::Broadcast<Item> tx(16384);      // the sending end; capacity in items (>= 1)
//   auto rx = tx.subscribe();                // a new receiver; sees items sent from now on
//   tx.send(item);                           // never blocks, never fails
//   tx.send_all(items);                      // in order, one lock, one wake-up per receiver
//   auto tx2 = tx;                           // copies are further sending ends of the same channel
//   auto r = rx.try_recv();                  // non-blocking
//   auto r = co_await rx.recv();             // asio::awaitable; suspends until something is due
//
// Both receive calls give base::Result<T, RecvError>:
//   - a value: the next item, a copy of what was sent (send shared immutable data, e.g.
//     std::shared_ptr<const X>, when items are large or many receivers read them);
//   - RecvError{Lagged, n}: the receiver fell behind and n items were overwritten before it read
//     them; the next receive continues with the oldest item still held;
//   - RecvError{Closed}: every sending end is gone and everything due to this receiver was read;
//   - RecvError{Empty} (try_recv only): nothing is due yet.
//
// send overwrites the oldest slot when the ring is full; a slot's item is released once every
// receiver that was subscribed when it was sent has read it, skipped it, or been dropped.
// With no receiver at all, send stores nothing (nobody could ever read the item).
//
// recv() honours per-operation cancellation through the completion handler's cancellation slot (all
// cancellation types): a cancelled wait is removed from the channel and its coroutine resumes
// with asio::system_error(operation_aborted), so an abandoned waiter leaves no handler behind.
// Destroying a Receiver aborts its pending wait the same way. A pending wait counts as outstanding
// work on its executor. Wake-ups are deferred to the waiter's executor, never run inside send: a
// send from a worker thread of that executor's context hands the receiver to the same thread,
// after the sending handler returns, rather than waking another worker.
//
// Thread safety: any number of threads may send and subscribe concurrently; one Receiver is used
// by one thread or task at a time (like a socket), different receivers independently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/defer.hpp>
#include <asio/this_coro.hpp>
#include <asio/system_error.hpp>
#include <asio/use_awaitable.hpp>

#include "base/result.hpp"

namespace ze_zidev_ivo::runtime {

struct RecvError {
    enum Kind { Empty, Lagged, Closed };
    Kind kind;
    // Items lost (Lagged only).
    std::uint64_t lagged = 0;

    friend bool operator==(const RecvError&, const RecvError&) = default;
};

namespace broadcast_detail {

// A suspended recv(): its type-erased completion handler.
struct Waiter {
    virtual ~Waiter() = default;
    // Called once, without the channel lock held; posts the handler to its executor.
    virtual void complete(std::error_code ec) = 0;
    std::uint64_t id = 0;
    std::uint64_t receiver = 0;
};

template <typename T>
struct State {
    struct Slot {
        std::optional<T> value;
        std::uint64_t pos = 0;   // sequence number of the item in value
        std::size_t rem = 0;     // receivers that still have to read or skip it
    };

    explicit State(std::size_t cap) : capacity_(cap) {}

    // Guards every member below; no other lock is taken while it is held, and no handler runs
    // under it.
    std::mutex mutex;
    // Grows to capacity_ as the first items arrive, so an idle channel costs little.
    std::vector<Slot> slots;
    std::uint64_t tail = 0;  // sequence number of the next item to send
    std::size_t senders = 1;
    std::size_t receivers = 0;
    std::uint64_t next_id = 1;  // ids of receivers and waiters; never reused
    std::vector<std::unique_ptr<Waiter>> waiters;
    const std::size_t capacity_;

    std::size_t capacity() const noexcept { return capacity_; }

    Slot& slot_for_send() {
        if (slots.size() < capacity_) {
            slots.emplace_back();
            return slots.back();
        }
        return slots[tail % capacity_];
    }

    // With mutex held: the receiver at `next` has passed the item at `pos`.
    void release(std::uint64_t pos) {
        Slot& s = slots[pos % capacity()];
        if (s.value && s.pos == pos && --s.rem == 0) {
            s.value.reset();
        }
    }

    static void wake(std::vector<std::unique_ptr<Waiter>>& woken, std::error_code ec) {
        for (auto& w : woken) {
            w->complete(ec);
        }
        woken.clear();
    }
};

// Removes the waiter from the channel when its operation is cancelled; a waiter that a send or a
// close already took is left alone (its ids are never reused, so a late signal cannot hit another).
template <typename T>
struct CancelHandler {
    std::weak_ptr<State<T>> state;
    std::uint64_t id;

    void operator()(asio::cancellation_type type) const {
        if (type == asio::cancellation_type::none) {
            return;
        }
        auto st = state.lock();
        if (!st) {
            return;
        }
        std::unique_ptr<Waiter> taken;
        {
            std::lock_guard lock(st->mutex);
            for (auto it = st->waiters.begin(); it != st->waiters.end(); ++it) {
                if ((*it)->id == id) {
                    taken = std::move(*it);
                    st->waiters.erase(it);
                    break;
                }
            }
        }
        if (taken) {
            taken->complete(asio::error::operation_aborted);
        }
    }
};

template <typename Handler>
struct WaiterImpl final : Waiter {
    explicit WaiterImpl(Handler&& h)
        : handler(std::move(h)), work(asio::make_work_guard(handler)) {}

    // Deferred, not posted: sent from a worker thread of the same run-time, the receiver runs on
    // that thread once the sender's handler returns, instead of waking an idle worker for it.
    void complete(std::error_code ec) override {
        auto executor = work.get_executor();
        asio::defer(executor, [h = std::move(handler), w = std::move(work), ec]() mutable {
            asio::get_associated_cancellation_slot(h).clear();
            std::move(h)(ec);
        });
    }

    Handler handler;
    asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
};

}  // namespace broadcast_detail

template <typename T>
class Broadcast {
    using State = broadcast_detail::State<T>;

public:
    class Receiver;

    // capacity: slots in the ring; at least 1.
    explicit Broadcast(std::size_t capacity)
        : state_(std::make_shared<State>(capacity == 0 ? 1 : capacity)) {}

    Broadcast(const Broadcast& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Broadcast(Broadcast&& other) noexcept : state_(std::move(other.state_)) {}
    Broadcast& operator=(Broadcast other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Broadcast() { drop(); }

    // Stores the item for every current receiver, overwriting the oldest slot when the ring is full,
    // and wakes the waiting receivers.
    void send(T value) const {
        std::vector<std::unique_ptr<broadcast_detail::Waiter>> woken;
        std::optional<T> evicted;  // destroyed after unlocking
        {
            std::lock_guard lock(state_->mutex);
            if (state_->receivers == 0) {
                return;
            }
            auto& slot = state_->slot_for_send();
            evicted.swap(slot.value);
            slot.value.emplace(std::move(value));
            slot.pos = state_->tail;
            slot.rem = state_->receivers;
            ++state_->tail;
            woken.swap(state_->waiters);
        }
        State::wake(woken, {});
    }

    // Sends the items in order under one lock and wakes each waiting receiver once for all of
    // them. Each element is left holding the item its slot held before (or an empty T), so what
    // the ring evicts is destroyed by the caller, outside the lock.
    void send_all(std::span<T> items) const {
        if (items.empty()) {
            return;
        }
        std::vector<std::unique_ptr<broadcast_detail::Waiter>> woken;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->receivers == 0) {
                return;
            }
            for (T& item : items) {
                auto& slot = state_->slot_for_send();
                if (slot.value) {
                    std::swap(*slot.value, item);
                } else {
                    slot.value.emplace(std::move(item));
                    item = T{};
                }
                slot.pos = state_->tail;
                slot.rem = state_->receivers;
                ++state_->tail;
            }
            woken.swap(state_->waiters);
        }
        State::wake(woken, {});
    }

    // A new receiver that sees every item sent after this call.
    Receiver subscribe() const { return Receiver(state_); }

    std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

private:
    void drop() noexcept {
        if (!state_) {
            return;
        }
        std::vector<std::unique_ptr<broadcast_detail::Waiter>> woken;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) {
                woken.swap(state_->waiters);
            }
        }
        State::wake(woken, {});
        state_.reset();
    }

    std::shared_ptr<State> state_;
};

template <typename T>
class Broadcast<T>::Receiver {
public:
    Receiver(Receiver&& other) noexcept
        : state_(std::move(other.state_)), id_(other.id_), next_(other.next_) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
            id_ = other.id_;
            next_ = other.next_;
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { drop(); }

    base::Result<T, RecvError> try_recv() {
        if (!state_) {
            return base::Err{RecvError{RecvError::Closed}};
        }
        std::lock_guard lock(state_->mutex);
        return take_locked();
    }

    // Waits until an item, a lag report or the end is due. Cancellation: see the header comment.
    // A task that keeps finding items ready never suspends, so now and then it steps aside: what
    // its own sends deferred (the receivers it woke) runs before it goes on.
    asio::awaitable<base::Result<T, RecvError>> recv() {
        if (++ready_in_a_row_ >= READY_RUN) {
            ready_in_a_row_ = 0;
            co_await asio::defer(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        for (;;) {
            auto r = try_recv();
            if (r.ok() || r.error().kind != RecvError::Empty) {
                co_return r;
            }
            ready_in_a_row_ = 0;
            co_await wait_ready(asio::use_awaitable);
        }
    }

    // Completes (with an error_code) once something is due to this receiver; the building block of
    // recv() for callers that use other completion tokens.
    template <typename CompletionToken>
    auto wait_ready(CompletionToken&& token) {
        return asio::async_initiate<CompletionToken, void(std::error_code)>(
            [this](auto handler) { initiate_wait(std::move(handler)); }, token);
    }

private:
    friend class Broadcast<T>;

    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        id_ = state_->next_id++;
        next_ = state_->tail;
    }

    bool ready_locked() const { return next_ < state_->tail || state_->senders == 0; }

    base::Result<T, RecvError> take_locked() {
        State& st = *state_;
        if (next_ == st.tail) {
            if (st.senders == 0) {
                return base::Err{RecvError{RecvError::Closed}};
            }
            return base::Err{RecvError{RecvError::Empty}};
        }
        const std::uint64_t oldest = st.tail > st.capacity() ? st.tail - st.capacity() : 0;
        if (next_ < oldest) {
            // The skipped items were overwritten; their slots hold newer items that still count us.
            const std::uint64_t lost = oldest - next_;
            next_ = oldest;
            return base::Err{RecvError{RecvError::Lagged, lost}};
        }
        auto& slot = st.slots[next_ % st.capacity()];
        T value = *slot.value;
        st.release(next_);
        ++next_;
        return value;
    }

    template <typename Handler>
    void initiate_wait(Handler handler) {
        using Impl = broadcast_detail::WaiterImpl<Handler>;
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto waiter = std::make_unique<Impl>(std::move(handler));
        if (!state_) {
            waiter->complete({});
            return;
        }
        {
            std::lock_guard lock(state_->mutex);
            if (!ready_locked()) {
                waiter->id = state_->next_id++;
                waiter->receiver = id_;
                if (slot.is_connected()) {
                    slot.template emplace<broadcast_detail::CancelHandler<T>>(
                        broadcast_detail::CancelHandler<T>{state_, waiter->id});
                }
                state_->waiters.push_back(std::move(waiter));
                return;
            }
        }
        waiter->complete({});
    }

    void drop() noexcept {
        if (!state_) {
            return;
        }
        std::vector<std::unique_ptr<broadcast_detail::Waiter>> aborted;
        {
            std::lock_guard lock(state_->mutex);
            State& st = *state_;
            const std::uint64_t oldest = st.tail > st.capacity() ? st.tail - st.capacity() : 0;
            for (std::uint64_t pos = next_ < oldest ? oldest : next_; pos < st.tail; ++pos) {
                st.release(pos);
            }
            --st.receivers;
            for (auto it = st.waiters.begin(); it != st.waiters.end();) {
                if ((*it)->receiver == id_) {
                    aborted.push_back(std::move(*it));
                    it = st.waiters.erase(it);
                } else {
                    ++it;
                }
            }
        }
        State::wake(aborted, asio::error::operation_aborted);
        state_.reset();
    }

    // Calls of recv() in a row that found something due without waiting.
    static constexpr unsigned READY_RUN = 8;

    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
    std::uint64_t next_ = 0;
    unsigned ready_in_a_row_ = 0;
};

}  // namespace ze_zidev_ivo::runtime
