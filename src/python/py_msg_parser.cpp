/*
 * Exposes the native message parser to Python, along with an async stream of its parsed messages
 * as JSON bytes. A MessageParser object boxes a native parser guarded by a borrow flag: feeding
 * bytes takes it exclusively, copying takes it shared. Work that outlives a call runs on a copy,
 * so a pending awaitable holds no borrow. A MessageStream wraps a shared receiver, and next_item
 * turns what it receives into a Python result through item_json.
 */
#include "python/py_msg_parser.hpp"

#include <memory>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "eeg_cap/dispatch.hpp"
#include "proto/parsed_message.hpp"
#include "python/py/awaitable.hpp"
#include "python/py/convert.hpp"
#include "python/py/function.hpp"
#include "python/py/receiver_stream.hpp"
#include "python/py_enums.hpp"
#include "runtime/shared_receiver.hpp"
#include "runtime/runtime.hpp"

namespace ze_zidev_ivo::python {
namespace {

using MessageHandle = py::ReceiverHandle<proto::MessageItem>;

// Declared ahead of its body because Stream takes it as a template argument.
asio::awaitable<py::Completion> next_item(MessageHandle receiver);

using Stream = py::ReceiverStream<proto::MessageItem, next_item, MESSAGE_STREAM>;

// ---- MessageParser

py::Ref parser_new(PyTypeObject* type, const py::Args& a) {
    const std::string_view device_id = a.str(0);
    const auto msg_type = static_cast<proto::MsgType>(a.enum_code(1, MSG_TYPE));
    return py::new_boxed<proto::MessageParser>(type, std::string(device_id), msg_type);
}

// The argument is read before the borrow is taken, so a wrong type fails without touching the
// parser. While the exclusive borrow lasts, another call on the same object gets the borrow error.
py::Ref receive_data(PyObject* self, const py::Args& a) {
    const std::span<const std::uint8_t> data = a.bytes(0);
    py::unbox_here<proto::MessageParser>(self);
    auto& box = py::unbox_object<proto::MessageParser>(self);
    py::Exclusive use(box.borrow);
    box.value.receive_data(data);
    return py::none();
}

// A coroutine takes what it needs as parameters: the copy keeps the channel open until then.
asio::awaitable<py::Completion> start_stream(std::shared_ptr<proto::MessageParser> parser) {
    // Subscribed when the operation runs: items published before are not seen by the task.
    eeg_cap::start_message_dispatch(py::shared_runtime(), *parser);
    co_return py::unit();
}

py::Ref start_message_stream(PyObject* self, const py::Args&) {
    py::unbox_here<proto::MessageParser>(self);
    auto& box = py::unbox_object<proto::MessageParser>(self);
    std::shared_ptr<proto::MessageParser> copy;
    {
        // The block ends the shared borrow before the awaitable starts, so receive_data can be
        // called on this object while the operation is still pending.
        py::Shared use(box.borrow);
        copy = std::make_shared<proto::MessageParser>(box.value);
    }
    return py::start_awaitable(start_stream(std::move(copy)));
}

// The empty last entry ends the table; Python reads method entries until it finds one without a
// name.
PyMethodDef PARSER_METHODS[] = {
    py::method<"receive_data($self, data)", receive_data>(),
    py::method<"start_message_stream($self)", start_message_stream>(),
    {},
};

// ---- MessageStream

// The JSON form is built before the next item can be taken, so results come out in item order.
py::Completion item_json(runtime::SharedReceiver<proto::MessageItem>::Item item) {
    // The serializer appends to text, so a message written as {"a":1} comes out as
    // {"Zorven":{"a":1}}.
    if (item.ok()) {
        std::string text = "{\"Zorven\":";
        const proto::JsonResult written = proto::serialize_parsed_message(text, item.value()->message);
        if (!written.ok()) {
            // The item is consumed; the stream stays usable for the next one.
            throw std::runtime_error(written.error().message);
        }
        text += '}';
        return py::bytes(std::vector<std::uint8_t>(text.begin(), text.end()));
    }
    // A receiver that fell 3 items behind yields a RuntimeError reading Lagged(3); other receive
    // errors share the text below.
    if (item.error().kind == runtime::RecvError::Lagged) {
        return py::runtime_error(fmt::format("Lagged({})", item.error().lagged));
    }
    return py::runtime_error("Stream ended unexpectedly");
}

asio::awaitable<py::Completion> next_item(MessageHandle receiver) { co_return co_await receiver->recv(&item_json); }

}  // namespace

py::Class MESSAGE_PARSER{{
    .name = "MessageParser",
    .basicsize = py::boxed_size<proto::MessageParser>,
    .dealloc = py::boxed_dealloc<proto::MessageParser>,
    .constructor = py::constructor<"(device_id, msg_type)", parser_new>(),
    .methods = PARSER_METHODS,
}};

py::Class MESSAGE_STREAM{{
    .name = "MessageStream",
    .basicsize = Stream::BASICSIZE,
    .dealloc = Stream::dealloc,
    .slots = Stream::SLOTS,
}};

proto::MessageParser copy_message_parser(PyObject* object, std::string_view argument) {
    // Unlike a self argument, this object can be of any type, so it is checked before it is
    // unboxed as a parser.
    if (!PyObject_TypeCheck(object, MESSAGE_PARSER.require())) {
        py::raise_argument_error(PyExc_TypeError, argument,
                                 fmt::format("'{}' object cannot be converted to 'MessageParser'",
                                             py::type_name(object)));
    }
    py::unbox_here<proto::MessageParser>(object);
    auto& box = py::unbox_object<proto::MessageParser>(object);
    // The returned copy is built before this guard is destroyed, so the parser is not borrowed
    // exclusively while it is being copied.
    py::Shared use(box.borrow);
    return box.value;
}

py::Ref new_message_stream(proto::MessageReceiver receiver) {
    return Stream::make(std::make_shared<runtime::SharedReceiver<proto::MessageItem>>(std::move(receiver)));
}

}  // namespace ze_zidev_ivo::python
