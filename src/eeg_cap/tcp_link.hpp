// The link to one device over TCP: a TcpClient behind the client lock, and one receive task per
// message channel that feeds every chunk the client reads to a copy of a MessageParser publishing
// on that channel.
//
//   auto link = eeg_cap::TcpLink::create(addr, port);
//   auto send = link->send(link->queue(), msg_id, frame);   // at the call
//   utils::TcpResult r = co_await std::move(send);          // later, on the run-time
//   auto req = link->request(device_info_request());        // id taken, frame queued at the call
//   utils::TcpResult r = co_await std::move(req.value().sent);
//
// Every operation takes a Turn, a place in the client lock's queue taken when the operation is
// called (queue() does not suspend), so the operations of one link run, and their frames reach
// the wire, in the order of the calls, whichever of their coroutines runs first. A Turn dropped
// unused, or an operation cancelled while it waits for its turn, gives the place up. A background
// sender does the same (lead_off_sender()).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "base/process.hpp"
#include "base/result.hpp"
#include "eeg_cap/leadoff.hpp"
#include "proto/eeg_cap/msg_builder.hpp"
#include "proto/schema/eeg_cap_proto.hpp"
#include "proto/msg_parser.hpp"
#include "runtime/async_mutex.hpp"
#include "utils/tcp_client.hpp"

namespace ze_zidev_ivo::eeg_cap {

class TcpLink : public std::enable_shared_from_this<TcpLink> {
public:
    // No I/O, no log record.
    static std::shared_ptr<TcpLink> create(asio::ip::address addr, std::uint16_t port);
    ~TcpLink();
    TcpLink(const TcpLink&) = delete;
    TcpLink& operator=(const TcpLink&) = delete;

    // A place in the client lock's queue. It keeps the link alive until it is used or dropped.
    class Turn {
    public:
        Turn(Turn&&) noexcept = default;
        Turn& operator=(Turn&&) noexcept = default;

    private:
        friend class TcpLink;
        Turn(std::shared_ptr<TcpLink> link, runtime::AsyncMutex::Ticket ticket) noexcept
            : link_(std::move(link)), ticket_(std::move(ticket)) {}
        std::shared_ptr<TcpLink> link_;
        runtime::AsyncMutex::Ticket ticket_;  // after link_: given up before the link may go
    };

    // Takes the next place in the client lock's queue, without suspending.
    Turn queue();

    // In its turn: when a receive task of the link feeds the parser's channel already, makes it
    // parse with `parser` from the next chunk on, carrying over a frame cut by a chunk boundary
    // when the connection is alive; otherwise starts one for that channel, subscribed before the
    // connection opens. Then connects unless a live connection is open (a dead one is replaced).
    // A failed or cancelled connect stops the task it started. So each channel is fed every chunk
    // once, whatever the sequence of connects.
    asio::awaitable<utils::TcpResult> connect(Turn turn, proto::MessageParser parser);
    // In its turn: a receiver of every chunk read from now on.
    asio::awaitable<utils::TcpDataReceiver> subscribe(Turn turn);
    // In its turn: writes the whole of `data` (see TcpClient::send: a write once begun is
    // finished even when the operation is cancelled).
    asio::awaitable<utils::TcpResult> send(Turn turn, std::uint32_t msg_id, std::vector<std::uint8_t> data);

    // A request under way: its message id, taken at the call, and its send, queued at the call.
    struct Request {
        std::uint32_t msg_id;
        asio::awaitable<utils::TcpResult> sent;
    };
    // Fails only for a request too long for one frame; nothing is queued then.
    using RequestResult = base::Result<Request, proto::PayloadTooLong>;

    // Takes the next message id for `message`, encodes it for the main unit (encode_app_to_mcu,
    // with its record) and queues its send.
    RequestResult request(eeg_cap_proto::AppMain message);
    // Starts a lead-off check with this link's next-chip sender (begin_lead_off_check) and queues
    // the two frames for chip 1; the request's id is the second frame's.
    RequestResult start_lead_off_check(const LeadOffSettings& settings);
    // Ends the check's callbacks and next-chip requests at once (end_lead_off_check), then queues
    // the stop of EEG acquisition.
    RequestResult stop_lead_off_check();

    // The next-chip sender of a lead-off check over this link, which it keeps alive. Each request
    // is encoded (its ids taken) and queued at the call, then sent by a task of its own on the
    // shared run-time, so the caller never waits for the client lock; a failed send is dropped.
    std::shared_ptr<LeadOffConfigSender> lead_off_sender();

    // False in a forked child of the process that made the link.
    bool of_this_process() const noexcept { return process_ == base::process_generation(); }

    struct ReceiveTask;

private:
    TcpLink(asio::ip::address addr, std::uint16_t port);
    RequestResult queue_request(proto::eeg_cap::EncodeResult encoded);

    // The client lock: one operation of the link at a time, in the order of the calls. Guards
    // client_ and receive_; taken before the client's connection lock (lock order:
    // runtime/runtime.hpp).
    runtime::AsyncMutex lock_;
    utils::TcpClient client_;
    // The receive tasks, one per message channel, each started by a connect that has not failed;
    // guarded by lock_.
    std::vector<std::shared_ptr<ReceiveTask>> receive_;
    // Where the link was made: a forked child must not touch its lock or socket.
    const std::uint64_t process_ = base::process_generation();
};

}  // namespace ze_zidev_ivo::eeg_cap
