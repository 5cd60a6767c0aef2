/*
 * Exposes a TCP link to Python as a client class with awaitable operations, and a stream class for
 * the raw chunks received. A client object boxes a shared pointer to the link. Its methods read
 * their arguments and claim their place on the link during the Python call itself, then hand a
 * coroutine to start_awaitable, which reports the outcome later. Bad arguments therefore raise at
 * the call, while network failures arrive through the awaitable as RuntimeError. Fixed requests
 * share one template, and the lead-off check uses link methods of its own.
 */
#include "python/py_tcp_client.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/ip/address.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "eeg_cap/tcp_link.hpp"
#include "proto/eeg_cap/msg_builder.hpp"
#include "proto/schema/eeg_cap_proto.hpp"
#include "python/py/awaitable.hpp"
#include "python/py/convert.hpp"
#include "python/py/function.hpp"
#include "python/py/receiver_stream.hpp"
#include "python/py_enums.hpp"
#include "python/py_msg_parser.hpp"
#include "runtime/shared_receiver.hpp"

namespace ze_zidev_ivo::python {
namespace {

constexpr std::string_view TARGET = "ze_zidev_ivo::python::py_tcp_client";

namespace ec = ze_zidev_ivo::eeg_cap;
namespace ecp = eeg_cap_proto;
namespace requests = proto::eeg_cap;

using LinkHandle = std::shared_ptr<ec::TcpLink>;

using ChunkHandle = py::ReceiverHandle<utils::TcpChunk>;

asio::awaitable<py::Completion> next_chunk(ChunkHandle receiver);

using Stream = py::ReceiverStream<utils::TcpChunk, next_chunk, PY_TCP_STREAM>;

// The reference points into the Python object's box, so callers use it only within the call and
// pass no reference to it into a coroutine.
LinkHandle& link_of(PyObject* self) { return py::unbox_here<LinkHandle>(self); }

// ---- sends

asio::awaitable<py::Completion> send_operation(asio::awaitable<utils::TcpResult> send, std::uint32_t msg_id) {
    // An asio awaitable is move-only and can be awaited once, hence the move. Success means the
    // send finished; the result is the message id, not a reply from the device.
    const utils::TcpResult sent = co_await std::move(send);
    if (!sent.ok()) {
        co_return py::runtime_error(
            fmt::format("Failed to send command to TCP server: {}", sent.error().message()));
    }
    co_return py::integer(msg_id);
}

// The bytes are copied and the place in the client lock's queue is taken now, at the call.
py::Ref send_command(PyObject* self, const py::Args& a) {
    const std::uint32_t msg_id = a.u32(0);
    const std::span<const std::uint8_t> data = a.bytes(1);
    const LinkHandle& link = link_of(self);
    // Since queue() runs here and not in the coroutine, two sends keep their call order even when
    // the second awaitable is awaited first.
    return py::start_awaitable(
        send_operation(link->send(link->queue(), msg_id, std::vector<std::uint8_t>(data.begin(), data.end())), msg_id));
}

// ---- streams

asio::awaitable<py::Completion> data_stream_operation(asio::awaitable<utils::TcpDataReceiver> subscribe) {
    auto receiver = std::make_shared<runtime::SharedReceiver<utils::TcpChunk>>(co_await std::move(subscribe));
    // The completion is a callable, so the Python stream object is made when the completion is run
    // and not inside the coroutine. Capturing the shared pointer by value keeps the receiver alive
    // until then.
    co_return [receiver] { return Stream::make(receiver); };
}

py::Ref get_data_stream(PyObject* self, const py::Args&) {
    const LinkHandle& link = link_of(self);
    return py::start_awaitable(data_stream_operation(link->subscribe(link->queue())));
}

asio::awaitable<py::Completion> next_chunk(ChunkHandle receiver) {
    auto item = co_await receiver->recv();
    // A lag and a closed channel give the same text here, whereas MessageStream reports a lag as
    // Lagged(n).
    if (!item.ok()) {
        // A lag leaves the receiver usable: the next call continues with the oldest chunk kept.
        co_return py::runtime_error("Stream ended unexpectedly");
    }
    const utils::TcpChunk& chunk = item.value();
    ZE_DEBUG(TARGET, "Received data: {}", base::BytesDec{*chunk});
    // chunk refers to item, which dies with the coroutine, so the lambda has to capture its own
    // copy of the handle. The Python bytes object is built from it later.
    co_return [chunk] { return py::new_bytes(*chunk); };
}

// ---- connect

asio::awaitable<py::Completion> connect_operation(asio::awaitable<utils::TcpResult> connect) {
    const utils::TcpResult connected = co_await std::move(connect);
    if (!connected.ok()) {
        co_return py::runtime_error(
            fmt::format("Failed to connect to TCP server: {}", connected.error().message()));
    }
    co_return py::unit();
}

py::Ref connect(PyObject* self, const py::Args& a) {
    // The parser is copied before a place in the queue is taken, so a wrong argument or a borrowed
    // parser raises without queueing anything. Data fed later to the Python parser does not go
    // through this copy.
    proto::MessageParser copy = copy_message_parser(a[0], a.name(0));
    const LinkHandle& link = link_of(self);
    return py::start_awaitable(connect_operation(link->connect(link->queue(), std::move(copy))));
}

// ---- requests

// The awaitable of a request the link has queued; the id and its record came at the call.
py::Ref request_awaitable(ec::TcpLink::RequestResult queued) {
    // This raises at the call, before an awaitable exists, so the caller sees the ValueError
    // without awaiting.
    if (!queued.ok()) {
        py::raise(PyExc_ValueError, "request too long for one frame");
    }
    ec::TcpLink::Request& r = queued.value();
    return py::start_awaitable(send_operation(std::move(r.sent), r.msg_id));
}

// The request from the call's arguments (read before the id is taken).
using RequestFill = ecp::AppMain (*)(const py::Args& a);

// Each Fill gives a separate function that can stand in the method table. If Fill raises on a bad
// argument, the link's request() is never entered and no message id is used up.
template <RequestFill Fill>
py::Ref request(PyObject* self, const py::Args& a) {
    return request_awaitable(link_of(self)->request(Fill(a)));
}

// Adapts a builder without parameters to the RequestFill signature, so that such requests can go
// through request<> too.
template <ecp::AppMain (*Build)()>
ecp::AppMain no_arguments(const py::Args&) {
    return Build();
}

// The indices follow the parameter order in the method's text signature. Passing GAIN_6 as the
// second argument reads code 4, which the cast turns back into EegGain6.
ecp::AppMain set_eeg_config(const py::Args& a) {
    const auto fs = static_cast<ecp::EegSampleRate>(a.enum_code(0, EEG_SAMPLE_RATE));
    const auto gain = static_cast<ecp::EegSignalGain>(a.enum_code(1, EEG_SIGNAL_GAIN));
    const auto signal = static_cast<ecp::EegSignalSource>(a.enum_code(2, EEG_SIGNAL_SOURCE));
    return requests::set_eeg_config_request(fs, gain, signal);
}

ecp::AppMain set_imu_config(const py::Args& a) {
    return requests::set_imu_config_request(static_cast<ecp::ImuSampleRate>(a.enum_code(0, IMU_SAMPLE_RATE)));
}

// ---- the lead-off check

py::Ref start_leadoff_check(PyObject* self, const py::Args& a) {
    // The frequency and current stay plain codes here; the braces below fill the link's parameter
    // in the order loop flag, frequency, current.
    const bool loop_check = a.boolean(0);
    const std::uint8_t freq = a.enum_code(1, LEAD_OFF_FREQ);
    const std::uint8_t current = a.enum_code(2, LEAD_OFF_CURRENT);
    return request_awaitable(link_of(self)->start_lead_off_check({loop_check, freq, current}));
}

py::Ref stop_leadoff_check(PyObject* self, const py::Args&) {
    return request_awaitable(link_of(self)->stop_lead_off_check());
}

// ---- the client

py::Ref client_new(PyTypeObject* type, const py::Args& a) {
    // The address parser judges the whole text: a NUL in it is refused like any other non-address.
    const std::string_view addr_text = a.str_keep_nul(0);
    // The port is converted before the address text is parsed, so when both are bad the port's
    // error is the one raised.
    const std::uint16_t port = a.u16(1);
    std::optional<asio::ip::address> addr = utils::parse_ip_address(addr_text);
    if (!addr) {
        py::raise_argument_error(PyExc_ValueError, a.name(0),
                                 fmt::format("invalid IP address syntax: {}", py::repr_text(a[0])));
    }
    // This only creates the link object; connecting is left to connect(), which also supplies the
    // parser.
    return py::new_boxed<LinkHandle>(type, ec::TcpLink::create(std::move(*addr), port));
}

// The text signatures fix the argument positions: reordering parameters here means changing the
// indices in the handlers as well.
PyMethodDef CLIENT_METHODS[] = {
    py::method<"send_command($self, msg_id, data)", send_command>(),
    py::method<"connect($self, py_parser)", connect>(),
    py::method<"get_data_stream($self)", get_data_stream>(),
    py::method<"get_device_info($self)", request<no_arguments<requests::device_info_request>>>(),
    py::method<"start_leadoff_check($self, loop_check, freq, current)", start_leadoff_check>(),
    py::method<"stop_leadoff_check($self)", stop_leadoff_check>(),
    py::method<"start_eeg_stream($self)", request<no_arguments<requests::start_eeg_stream_request>>>(),
    py::method<"stop_eeg_stream($self)", request<no_arguments<requests::stop_eeg_stream_request>>>(),
    py::method<"start_imu_stream($self)", request<no_arguments<requests::start_imu_stream_request>>>(),
    py::method<"stop_imu_stream($self)", request<no_arguments<requests::stop_imu_stream_request>>>(),
    py::method<"get_eeg_config($self)", request<no_arguments<requests::get_eeg_config_request>>>(),
    py::method<"get_imu_config($self)", request<no_arguments<requests::get_imu_config_request>>>(),
    py::method<"set_eeg_config($self, fs, gain, signal)", request<set_eeg_config>>(),
    py::method<"set_imu_config($self, fs)", request<set_imu_config>>(),
    {},
};

}  // namespace

py::Class PY_TCP_CLIENT{{
    .name = "PyTcpClient",
    .basicsize = py::boxed_size<LinkHandle>,
    .dealloc = py::boxed_dealloc<LinkHandle>,
    .constructor = py::constructor<"(addr, port)", client_new>(),
    .methods = CLIENT_METHODS,
}};

// No constructor is given: instances come from get_data_stream or new_tcp_stream.
py::Class PY_TCP_STREAM{{
    .name = "PyTcpStream",
    .basicsize = Stream::BASICSIZE,
    .dealloc = Stream::dealloc,
    .slots = Stream::SLOTS,
}};

// Unlike data_stream_operation, this builds the Python object at once, so the caller must hold the
// GIL.
py::Ref new_tcp_stream(utils::TcpDataReceiver receiver) {
    return Stream::make(std::make_shared<runtime::SharedReceiver<utils::TcpChunk>>(std::move(receiver)));
}

}  // namespace ze_zidev_ivo::python
