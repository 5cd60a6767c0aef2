#include "python/py_tcp_client.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "eeg_cap/leadoff.hpp"
#include "proto/eeg_cap_proto.hpp"
#include "proto/eeg_cap/msg_builder.hpp"
#include "proto/msg_builder.hpp"
#include "proto/msg_parser.hpp"
#include "python/py/awaitable.hpp"
#include "python/py/convert.hpp"
#include "python/eeg_cap/py_leadoff.hpp"
#include "python/py/function.hpp"
#include "python/py_enums.hpp"
#include "python/py_msg_parser.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "utils/tcp_client.hpp"

namespace ze_zidev_ivo::python {
namespace {

constexpr std::string_view TARGET = "ze_zidev_ivo::python::py_tcp_client";

namespace ecp = eeg_cap_proto;

// The receive task of a client: feeds every chunk of the data channel to one parser copy. A client
// has at most one, so each chunk is parsed once whatever the sequence of connects; a later connect
// hands it the copy of its own parser instead of starting a second task.
struct ReceiveTask : std::enable_shared_from_this<ReceiveTask> {
    explicit ReceiveTask(asio::any_io_executor s) : strand(std::move(s)) {}

    // Ends the task at its next wait (a connect that failed or was cancelled).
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

    // The task's strand: it runs there and its cancellation is emitted there.
    asio::any_io_executor strand;
    asio::cancellation_signal signal;
    std::atomic<bool> stopped{false};
    std::atomic<bool> replaced{false};
    // Guards next and carry; no parsing, logging or Python while it is held.
    std::mutex mutex;
    std::optional<proto::MessageParser> next;
    bool carry = false;
};

// What a PyTcpClient, its pending awaitables and its background tasks share.
struct ClientState {
    ClientState(asio::ip::address addr, std::uint16_t port) : client(std::move(addr), port) {}
    // The client lock: serialises every operation of the client, in arrival order. Guards client;
    // taken before the client's connection lock (lock order: runtime/runtime.hpp).
    runtime::AsyncMutex lock;
    utils::TcpClient client;
    // The receive task of the latest successful connect (or of the one in progress); guarded by
    // the client lock.
    std::shared_ptr<ReceiveTask> receive;
};

using ClientHandle = std::shared_ptr<ClientState>;

// A receiver read by one awaitable at a time: concurrent __anext__ calls get consecutive chunks.
struct StreamHolder {
    explicit StreamHolder(utils::TcpDataReceiver r) : receiver(std::move(r)) {}
    runtime::AsyncMutex mutex;  // guards receiver
    utils::TcpDataReceiver receiver;
};

using StreamHandle = std::shared_ptr<StreamHolder>;

ClientHandle& client_of(PyObject* self) { return py::unbox<ClientHandle>(self); }

// ---- sends

asio::awaitable<py::Completion> send_operation(ClientHandle c, std::uint32_t msg_id, std::vector<std::uint8_t> data) {
    auto guard = co_await c->lock.lock();
    const utils::TcpResult sent = co_await c->client.send(msg_id, data);
    guard.unlock();
    if (!sent.ok()) {
        co_return py::runtime_error(
            fmt::format("Failed to send command to TCP server: {}", sent.error().message()));
    }
    co_return py::integer(msg_id);
}

// The shared tail of every send: the bytes are copied, the awaitable holds its own handle.
py::Ref send_message(const ClientHandle& c, std::uint32_t msg_id, std::span<const std::uint8_t> data) {
    return py::start_awaitable(send_operation(c, msg_id, std::vector<std::uint8_t>(data.begin(), data.end())));
}

py::Ref send_command(PyObject* self, const py::Args& a) {
    const std::uint32_t msg_id = a.u32(0);
    const std::span<const std::uint8_t> data = a.bytes(1);
    return send_message(client_of(self), msg_id, data);
}

// ---- streams

asio::awaitable<py::Completion> data_stream_operation(ClientHandle c) {
    auto guard = co_await c->lock.lock();
    auto holder = std::make_shared<StreamHolder>(c->client.subscribe());
    guard.unlock();
    co_return [holder] { return py::new_boxed<StreamHandle>(PY_TCP_STREAM, holder); };
}

py::Ref get_data_stream(PyObject* self, const py::Args&) {
    return py::start_awaitable(data_stream_operation(client_of(self)));
}

asio::awaitable<py::Completion> next_chunk(StreamHandle holder) {
    auto guard = co_await holder->mutex.lock();
    auto item = co_await holder->receiver.recv();
    guard.unlock();
    if (!item.ok()) {
        // A lag leaves the receiver usable: the next call continues with the oldest chunk kept.
        co_return py::runtime_error("Stream ended unexpectedly");
    }
    const utils::TcpChunk& chunk = item.value();
    ZE_DEBUG(TARGET, "Received data: {}", base::BytesDec{*chunk});
    co_return [chunk] { return py::new_bytes(*chunk); };
}

PyObject* stream_anext(PyObject* self) {
    return py::translate([&] { return py::start_awaitable(next_chunk(py::unbox<StreamHandle>(self))); });
}

PyObject* stream_aiter(PyObject* self) { return py::Ref::borrow(self).release(); }

const PyType_Slot STREAM_SLOTS[] = {
    {Py_am_aiter, reinterpret_cast<void*>(&stream_aiter)},
    {Py_am_anext, reinterpret_cast<void*>(&stream_anext)},
};


// ---- connect and the receive task

void adopt_replacement(ReceiveTask& task, proto::MessageParser& parser) {
    std::optional<proto::MessageParser> next;
    bool carry = false;
    {
        std::lock_guard lock(task.mutex);
        next.swap(task.next);
        carry = task.carry;
    }
    if (!next) {
        return;
    }
    std::vector<std::uint8_t> pending;
    if (carry) {
        const auto held = parser.buffered();
        pending.assign(held.begin(), held.end());
    }
    std::swap(parser, *next);
    if (!pending.empty()) {
        parser.receive_data(pending);
    }
}

asio::awaitable<void> receive_tcp_data_task(std::shared_ptr<ReceiveTask> task, utils::TcpDataReceiver receiver,
                                            proto::MessageParser parser) {
    ZE_DEBUG(TARGET, "Starting receive tcp data");
    try {
        for (;;) {
            auto item = co_await receiver.recv();
            if (task->stopped.load()) {
                break;
            }
            if (task->replaced.exchange(false)) {
                adopt_replacement(*task, parser);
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

void start_receive_task(const std::shared_ptr<ReceiveTask>& task, utils::TcpDataReceiver receiver,
                        proto::MessageParser parser) {
    asio::co_spawn(task->strand, receive_tcp_data_task(task, std::move(receiver), std::move(parser)),
                   asio::bind_cancellation_slot(task->signal.slot(), asio::detached));
}

// Stops the receive task a connect started unless the connect succeeded (also when the operation
// is cancelled or throws). Destroyed before the client lock is released.
struct StartedTask {
    ClientState& state;
    std::shared_ptr<ReceiveTask> task;

    ~StartedTask() {
        if (task) {
            task->stop();
            if (state.receive == task) {
                state.receive.reset();
            }
        }
    }
};

asio::awaitable<py::Completion> connect_operation(ClientHandle c, proto::MessageParser parser) {
    auto guard = co_await c->lock.lock();
    StartedTask started{*c, nullptr};
    if (c->receive) {
        // A task is already in place: it takes this parser from its next chunk on, and no chunk
        // is parsed twice. On a live connection the old copy's partial frame is carried over.
        const bool live = co_await c->client.connected();
        c->receive->replace(std::move(parser), live);
    } else {
        // Subscribed before connecting, so the receiver is in place before the first byte.
        started.task = std::make_shared<ReceiveTask>(py::shared_runtime().make_strand());
        start_receive_task(started.task, c->client.subscribe(), std::move(parser));
        c->receive = started.task;
    }
    const utils::TcpResult connected = co_await c->client.connect();
    if (!connected.ok()) {
        co_return py::runtime_error(
            fmt::format("Failed to connect to TCP server: {}", connected.error().message()));
    }
    started.task = nullptr;
    co_return py::unit();
}

py::Ref connect(PyObject* self, const py::Args& a) {
    proto::MessageParser copy = copy_message_parser(a[0], a.name(0));
    return py::start_awaitable(connect_operation(client_of(self), std::move(copy)));
}

// ---- requests

// Fills the request from the call's arguments (read before the id is taken).
using RequestFill = ecp::AppMain (*)(const py::Args& a);

template <RequestFill Fill>
py::Ref request(PyObject* self, const py::Args& a) {
    ecp::AppMain message = Fill(a);
    message.msg_id = proto::next_msg_id();
    auto encoded = proto::eeg_cap::encode_app_to_mcu(std::move(message));
    if (!encoded.ok()) {
        py::raise(PyExc_ValueError, "request too long for one frame");
    }
    return send_message(client_of(self), encoded.value().msg_id, encoded.value().frame);
}

ecp::BoolValue flag(bool value) { return ecp::BoolValue{value}; }

ecp::AppMain device_info_request(const py::Args&) {
    ecp::AppMain m;
    m.device_info_req = flag(true);
    return m;
}

ecp::AppMain eeg_request(ecp::EegAcqRequest eeg) {
    ecp::AppMain m;
    m.eeg = std::move(eeg);
    return m;
}

ecp::AppMain imu_request(ecp::ImuAcqRequest imu) {
    ecp::AppMain m;
    m.imu = std::move(imu);
    return m;
}

ecp::AppMain start_eeg_request(const py::Args&) {
    ecp::EegAcqRequest eeg;
    eeg.mode = 1;  // EegMode Normal
    eeg.enable = flag(true);
    return eeg_request(eeg);
}

ecp::AppMain stop_eeg_request(const py::Args&) {
    ecp::EegAcqRequest eeg;
    eeg.enable = flag(false);
    return eeg_request(eeg);
}

ecp::AppMain start_imu_request(const py::Args&) {
    ecp::ImuAcqRequest imu;
    imu.enable = flag(true);
    return imu_request(imu);
}

ecp::AppMain stop_imu_request(const py::Args&) {
    ecp::ImuAcqRequest imu;
    imu.enable = flag(false);
    return imu_request(imu);
}

ecp::AppMain get_eeg_config_request(const py::Args&) {
    ecp::EegAcqRequest eeg;
    eeg.config_req = flag(true);
    eeg.lead_off_req = flag(true);
    eeg.mode_req = flag(true);
    return eeg_request(eeg);
}

ecp::AppMain get_imu_config_request(const py::Args&) {
    ecp::ImuAcqRequest imu;
    imu.config_req = flag(true);
    return imu_request(imu);
}

ecp::AppMain set_eeg_config_request(const py::Args& a) {
    ecp::EegConfig config;
    config.freq = a.enum_code(0, EEG_SAMPLE_RATE);
    config.gain = a.enum_code(1, EEG_SIGNAL_GAIN);
    config.source = a.enum_code(2, EEG_SIGNAL_SOURCE);
    ecp::EegAcqRequest eeg;
    eeg.config = config;
    eeg.enable = flag(false);
    return eeg_request(eeg);
}

ecp::AppMain set_imu_config_request(const py::Args& a) {
    ecp::ImuConfig config;  // every other field at its default, no correction
    config.freq = a.enum_code(0, IMU_SAMPLE_RATE);
    ecp::ImuAcqRequest imu;
    imu.config = config;
    return imu_request(imu);
}

// ---- the lead-off check

// Requests the next chip of a loop check through the client that started it, from a send task of
// its own: the dispatch task that calls it never waits for the client lock.
class TcpLeadOffSender final : public ze_zidev_ivo::eeg_cap::LeadOffConfigSender {
public:
    explicit TcpLeadOffSender(ClientHandle client) : client_(std::move(client)) {}

    void send_lead_off_config(std::uint8_t chip, std::uint8_t freq, std::uint8_t current) override {
        runtime::shared().spawn(send_lead_off_config_task(client_, chip, freq, current));
    }

private:
    // Nobody waits for the outcome: a failed request (no connection, a write error) is dropped.
    static asio::awaitable<void> send_lead_off_config_task(ClientHandle c, std::uint8_t chip, std::uint8_t freq,
                                                           std::uint8_t current) {
        auto guard = co_await c->lock.lock();
        auto encoded = proto::eeg_cap::encode_leadoff_check(chip, freq, current);
        if (encoded.ok()) {
            (void)co_await c->client.send(encoded.value().msg_id, encoded.value().frame);
        }
    }

    ClientHandle client_;
};

py::Ref start_leadoff_check(PyObject* self, const py::Args& a) {
    const ze_zidev_ivo::eeg_cap::LeadOffSettings settings{a.boolean(0), a.enum_code(1, LEAD_OFF_FREQ),
                                                          a.enum_code(2, LEAD_OFF_CURRENT)};
    const ClientHandle& c = client_of(self);
    auto encoded = ze_zidev_ivo::eeg_cap::begin_lead_off_check(settings, std::make_shared<TcpLeadOffSender>(c));
    if (!encoded.ok()) {
        py::raise(PyExc_ValueError, "request too long for one frame");
    }
    return send_message(c, encoded.value().msg_id, encoded.value().frame);
}

// Emptying the imp_data slot ends callbacks and next-chip requests at once; the rest of the
// lead-off state stays until the next start.
py::Ref stop_leadoff_check(PyObject* self, const py::Args& a) {
    eeg_cap::PY_IMP_DATA_CALLBACK.clear();
    return request<stop_eeg_request>(self, a);
}

// ---- the client

py::Ref client_new(PyTypeObject* type, const py::Args& a) {
    // The address parser judges the whole text: a NUL in it is refused like any other non-address.
    const std::string_view addr_text = a.str_keep_nul(0);
    const std::uint16_t port = a.u16(1);
    std::optional<asio::ip::address> addr = utils::parse_ip_address(addr_text);
    if (!addr) {
        py::raise(PyExc_ValueError, "invalid IP address syntax");
    }
    return py::new_boxed<ClientHandle>(type, std::make_shared<ClientState>(std::move(*addr), port));
}

PyMethodDef CLIENT_METHODS[] = {
    py::method<"send_command($self, msg_id, data)", send_command>(),
    py::method<"connect($self, py_parser)", connect>(),
    py::method<"get_data_stream($self)", get_data_stream>(),
    py::method<"get_device_info($self)", request<device_info_request>>(),
    py::method<"start_leadoff_check($self, loop_check, freq, current)", start_leadoff_check>(),
    py::method<"stop_leadoff_check($self)", stop_leadoff_check>(),
    py::method<"start_eeg_stream($self)", request<start_eeg_request>>(),
    py::method<"stop_eeg_stream($self)", request<stop_eeg_request>>(),
    py::method<"start_imu_stream($self)", request<start_imu_request>>(),
    py::method<"stop_imu_stream($self)", request<stop_imu_request>>(),
    py::method<"get_eeg_config($self)", request<get_eeg_config_request>>(),
    py::method<"get_imu_config($self)", request<get_imu_config_request>>(),
    py::method<"set_eeg_config($self, fs, gain, signal)", request<set_eeg_config_request>>(),
    py::method<"set_imu_config($self, fs)", request<set_imu_config_request>>(),
    {},
};

}  // namespace

py::Class PY_TCP_CLIENT{{
    .name = "PyTcpClient",
    .basicsize = py::boxed_size<ClientHandle>,
    .dealloc = py::boxed_dealloc<ClientHandle>,
    .constructor = py::constructor<"(addr, port)", client_new>(),
    .methods = CLIENT_METHODS,
}};

py::Class PY_TCP_STREAM{{
    .name = "PyTcpStream",
    .basicsize = py::boxed_size<StreamHandle>,
    .dealloc = py::boxed_dealloc<StreamHandle>,
    .slots = STREAM_SLOTS,
}};

}  // namespace ze_zidev_ivo::python
