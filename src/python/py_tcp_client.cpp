#include "python/py_tcp_client.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/ip/address.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "python/py/awaitable.hpp"
#include "python/py/convert.hpp"
#include "python/py/function.hpp"
#include "runtime/async_mutex.hpp"
#include "utils/tcp_client.hpp"

namespace ze_zidev_ivo::python {
namespace {

constexpr std::string_view TARGET = "ze_zidev_ivo::python::py_tcp_client";

// What a PyTcpClient, its pending awaitables and its background tasks share.
struct ClientState {
    ClientState(asio::ip::address addr, std::uint16_t port) : client(std::move(addr), port) {}
    // The client lock: serialises every operation of the client, in arrival order. Guards client;
    // taken before the client's connection lock.
    runtime::AsyncMutex lock;
    utils::TcpClient client;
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

PyObject* stream_anext(PyObject* self) noexcept {
    return py::translate([&] { return py::start_awaitable(next_chunk(py::unbox<StreamHandle>(self))); });
}

PyObject* stream_aiter(PyObject* self) noexcept { return py::Ref::borrow(self).release(); }

const PyType_Slot STREAM_SLOTS[] = {
    {Py_am_aiter, reinterpret_cast<void*>(&stream_aiter)},
    {Py_am_anext, reinterpret_cast<void*>(&stream_anext)},
};

// ---- the client

// IPv4 in dotted decimal or IPv6 in its text form; no host names, brackets, ports or zones.
asio::ip::address parse_address(std::string_view text) {
    std::error_code error;
    const std::string owned(text);
    asio::ip::address addr = asio::ip::make_address_v4(owned, error);
    if (error) {
        error.clear();
        if (owned.find('%') == std::string::npos) {
            addr = asio::ip::make_address_v6(owned, error);
        } else {
            error = asio::error::invalid_argument;
        }
    }
    if (error) {
        py::raise(PyExc_ValueError, "invalid IP address syntax");
    }
    return addr;
}

py::Ref client_new(PyTypeObject* type, const py::Args& a) {
    const std::string_view addr_text = a.str(0);
    const std::uint16_t port = a.u16(1);
    asio::ip::address addr = parse_address(addr_text);
    return py::new_boxed<ClientHandle>(type, std::make_shared<ClientState>(std::move(addr), port));
}

PyMethodDef CLIENT_METHODS[] = {
    py::method<"send_command($self, msg_id, data)", send_command>(),
    py::method<"get_data_stream($self)", get_data_stream>(),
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
