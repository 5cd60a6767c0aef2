// SharedReceiver<T>: one Broadcast<T> receiver shared by several tasks, read by one at a time.
//
//   auto shared = std::make_shared<runtime::SharedReceiver<Item>>(tx.subscribe());
//   auto r = co_await shared->recv();                   // base::Result<Item, RecvError>
//   auto x = co_await shared->recv(convert);            // convert(result) before the next recv
//
// A recv waits for the ones before it, in arrival order, and keeps its turn while it waits for an
// item, so concurrent recv calls take consecutive items. A recv cancelled while it waits takes
// nothing. The results are those of Broadcast<T>::Receiver::recv(): after a lag the receiver
// continues with the oldest item still held; after the end every recv reports it again.
//
// Thread safety: any number of tasks on any threads may call recv concurrently; the holder must
// outlive their coroutines (share it by std::shared_ptr).
#pragma once

#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/result.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/broadcast.hpp"

namespace ze_zidev_ivo::runtime {

template <typename T>
class SharedReceiver {
public:
    using Receiver = typename Broadcast<T>::Receiver;
    using Item = base::Result<T, RecvError>;

    explicit SharedReceiver(Receiver receiver) : receiver_(std::move(receiver)) {}
    SharedReceiver(const SharedReceiver&) = delete;
    SharedReceiver& operator=(const SharedReceiver&) = delete;

    asio::awaitable<Item> recv() {
        auto guard = co_await mutex_.lock();
        co_return co_await receiver_.recv();
    }

    // The next item handed to `convert` while the turn is still held, so results come out in the
    // order the items were taken. What `convert` throws goes to the caller; the turn is given up.
    template <typename F>
    asio::awaitable<std::invoke_result_t<F&, Item>> recv(F convert) {
        auto guard = co_await mutex_.lock();
        co_return convert(co_await receiver_.recv());
    }

private:
    AsyncMutex mutex_;  // guards receiver_; held alone (lock order: runtime/runtime.hpp)
    Receiver receiver_;
};

}  // namespace ze_zidev_ivo::runtime
