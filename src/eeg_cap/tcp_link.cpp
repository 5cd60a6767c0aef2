#include "eeg_cap/tcp_link.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>

#include "base/log.hpp"
#include "proto/eeg_cap/msg_builder.hpp"
#include "runtime/runtime.hpp"

namespace ze_zidev_ivo::eeg_cap {
namespace {

// Python's logging shows the receive task's records under the Python class's module path.
constexpr std::string_view TARGET = "ze_zidev_ivo::python::py_tcp_client";

}  // namespace

// Feeds every chunk of the data channel to one parser copy, which publishes on `channel`. A link
// has at most one per message channel, so each chunk is parsed once for each channel whatever the
// sequence of connects; a later connect with a parser on the same channel hands the task the copy
// of its own parser instead of starting a second one.
struct TcpLink::ReceiveTask : std::enable_shared_from_this<ReceiveTask> {
    ReceiveTask(asio::any_io_executor s, std::shared_ptr<const void> key)
        : strand(std::move(s)), channel(std::move(key)) {}

    // Ends the task at its next wait (the connect that started it failed or was cancelled).
    void stop() {
        if (!stopped.exchange(true)) {
            asio::post(strand, [self = shared_from_this()] { self->signal.emit(asio::cancellation_type::terminal); });
        }
    }

    // The parser for every chunk the task takes from now on. With carry_over the bytes that the
    // current copy holds (a frame cut by a chunk boundary) go to the new one first.
    void replace(proto::MessageParser parser, bool carry_over) {
        std::optional<proto::MessageParser> dropped;  // destroyed after unlocking
        {
            std::lock_guard lock(mutex);
            dropped.swap(next);
            next.emplace(std::move(parser));
            carry = carry_over;
        }
        replaced.store(true);
    }

    // Run by the task between chunks.
    void adopt_replacement(proto::MessageParser& parser) {
        std::optional<proto::MessageParser> adopted;
        bool carry_over = false;
        {
            std::lock_guard lock(mutex);
            adopted.swap(next);
            carry_over = carry;
        }
        if (!adopted) {
            return;
        }
        std::vector<std::uint8_t> pending;
        if (carry_over) {
            const auto held = parser.buffered();
            pending.assign(held.begin(), held.end());
        }
        std::swap(parser, *adopted);
        if (!pending.empty()) {
            parser.receive_data(pending);
        }
    }

    // The task's strand: it runs there and its cancellation is emitted there.
    asio::any_io_executor strand;
    // The message channel of every parser the task is given (MessageParser::channel_key).
    const std::shared_ptr<const void> channel;
    asio::cancellation_signal signal;
    std::atomic<bool> stopped{false};
    std::atomic<bool> replaced{false};
    // Guards next and carry; a leaf: no parsing, logging or Python while it is held.
    std::mutex mutex;
    std::optional<proto::MessageParser> next;
    bool carry = false;
};

namespace {

asio::awaitable<void> receive_tcp_data_task(std::shared_ptr<TcpLink::ReceiveTask> task,
                                            utils::TcpDataReceiver receiver, proto::MessageParser parser) {
    ZE_DEBUG(TARGET, "Starting receive tcp data");
    try {
        for (;;) {
            auto item = co_await receiver.recv();
            if (task->stopped.load()) {
                break;
            }
            if (task->replaced.exchange(false)) {
                task->adopt_replacement(parser);
            }
            if (item.ok()) {
                parser.receive_data(*item.value());
            } else if (item.error().kind == runtime::RecvError::Lagged) {
                // The lost chunks never reach the parser; it resynchronises on the next frame.
                ZE_ERROR(TARGET, "Error receiving tcp data: Lagged({})", item.error().lagged);
            } else {
                break;  // the data channel closed
            }
        }
    } catch (const asio::system_error& e) {
        if (e.code() != asio::error::operation_aborted) {
            throw;
        }
    }
}

// Nobody waits for the outcome: a failed request (no connection, a write error) is dropped.
asio::awaitable<void> send_and_drop(asio::awaitable<utils::TcpResult> send) { (void)co_await std::move(send); }

class TcpLeadOffSender final : public LeadOffConfigSender {
public:
    explicit TcpLeadOffSender(std::shared_ptr<TcpLink> link) : link_(std::move(link)) {}

    void send_lead_off_config(std::uint8_t chip, std::uint8_t freq, std::uint8_t current) override {
        if (!link_->of_this_process()) {
            return;  // a check the parent started: its link is not usable in a forked child
        }
        auto encoded = proto::eeg_cap::encode_leadoff_check(chip, freq, current);
        if (encoded.ok()) {
            runtime::shared().spawn(send_and_drop(
                link_->send(link_->queue(), encoded.value().msg_id, std::move(encoded.value().frame))));
        }
    }

private:
    std::shared_ptr<TcpLink> link_;
};

}  // namespace

std::shared_ptr<LeadOffConfigSender> TcpLink::lead_off_sender() {
    return std::make_shared<TcpLeadOffSender>(shared_from_this());
}

std::shared_ptr<TcpLink> TcpLink::create(asio::ip::address addr, std::uint16_t port) {
    return std::shared_ptr<TcpLink>(new TcpLink(std::move(addr), port));
}

TcpLink::TcpLink(asio::ip::address addr, std::uint16_t port) : client_(std::move(addr), port) {}

TcpLink::~TcpLink() = default;

TcpLink::Turn TcpLink::queue() { return Turn(shared_from_this(), lock_.queue()); }

asio::awaitable<utils::TcpResult> TcpLink::connect(Turn turn, proto::MessageParser parser) {
    auto guard = co_await turn.ticket_.acquire();
    // Stops the task this connect started unless the connect succeeds (also when the operation
    // is cancelled or throws); runs before the client lock is released.
    struct StartedTask {
        TcpLink& link;
        std::shared_ptr<ReceiveTask> task;
        ~StartedTask() {
            if (task) {
                task->stop();
                std::erase(link.receive_, task);
            }
        }
    } started{*this, nullptr};
    std::shared_ptr<const void> channel = parser.channel_key();
    const auto feeding = std::find_if(receive_.begin(), receive_.end(),
                                      [&](const auto& task) { return task->channel == channel; });
    if (feeding != receive_.end()) {
        // The channel is fed already: that task takes this parser from its next chunk on, and no
        // chunk is parsed twice for the channel. On a live connection the old copy's partial
        // frame is carried over.
        const std::shared_ptr<ReceiveTask> task = *feeding;
        const bool live = co_await client_.connected();
        task->replace(std::move(parser), live);
    } else {
        // Subscribed before connecting, so the receiver is in place before the first byte.
        started.task = std::make_shared<ReceiveTask>(asio::make_strand(co_await asio::this_coro::executor),
                                                     std::move(channel));
        asio::co_spawn(started.task->strand, receive_tcp_data_task(started.task, client_.subscribe(), std::move(parser)),
                       asio::bind_cancellation_slot(started.task->signal.slot(), asio::detached));
        receive_.push_back(started.task);
    }
    utils::TcpResult connected = co_await client_.connect();
    if (connected.ok()) {
        started.task = nullptr;
    }
    co_return connected;
}

asio::awaitable<utils::TcpDataReceiver> TcpLink::subscribe(Turn turn) {
    auto guard = co_await turn.ticket_.acquire();
    co_return client_.subscribe();
}

asio::awaitable<utils::TcpResult> TcpLink::send(Turn turn, std::uint32_t msg_id, std::vector<std::uint8_t> data) {
    auto guard = co_await turn.ticket_.acquire();
    co_return co_await client_.send(msg_id, data);
}

TcpLink::RequestResult TcpLink::queue_request(proto::eeg_cap::EncodeResult encoded) {
    if (!encoded.ok()) {
        return base::Err{encoded.error()};
    }
    const std::uint32_t msg_id = encoded.value().msg_id;
    return Request{msg_id, send(queue(), msg_id, std::move(encoded.value().frame))};
}

TcpLink::RequestResult TcpLink::request(eeg_cap_proto::AppMain message) {
    return queue_request(proto::eeg_cap::encode_request(std::move(message)));
}

TcpLink::RequestResult TcpLink::start_lead_off_check(const LeadOffSettings& settings) {
    return queue_request(begin_lead_off_check(settings, lead_off_sender()));
}

TcpLink::RequestResult TcpLink::stop_lead_off_check() { return queue_request(end_lead_off_check()); }

}  // namespace ze_zidev_ivo::eeg_cap
