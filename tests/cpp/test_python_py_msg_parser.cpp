// MessageStream, which no Python call hands out, made natively over a parser's channel inside an
// embedded interpreter and driven from asyncio: items, cancellation, order, lag, end of stream;
// and what it shares with PyTcpStream: the type check of __aiter__ and the borrow of __anext__.
#include <Python.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "frame_forge.hpp"
#include "py_embed.hpp"
#include "proto/schema/codec.hpp"
#include "proto/msg_parser.hpp"
#include "python/py/convert.hpp"
#include "python/py/error.hpp"
#include "python/py/exit.hpp"
#include "python/py/receiver_stream.hpp"
#include "python/py_msg_parser.hpp"
#include "python/py_tcp_client.hpp"

namespace py = ze_zidev_ivo::python::py;
namespace zp = ze_zidev_ivo::proto;
namespace ecp = ze_zidev_ivo::eeg_cap_proto;
namespace zu = ze_zidev_ivo::utils;

namespace {

// Holds the sending side of the message channel. Resetting or replacing the parser ends the
// streams subscribed to it.
std::optional<zp::MessageParser> PARSER;

std::vector<std::uint8_t> frame(const ecp::MainApp& m) {
    return ze_test::forge_frame(zp::MsgType::Zorven, zp::encode_to_vec(m));
}

// stream() -> a MessageStream over a fresh parser's channel (the previous parser is dropped).
PyObject* py_stream(PyObject*, PyObject*) {
    return py::translate([] {
        // emplace destroys the old parser before it builds the new one. Subscribing right away
        // means that replies sent before the first __anext__ are kept for the stream.
        PARSER.emplace("dev-1", zp::MsgType::Zorven);
        return ze_zidev_ivo::python::new_message_stream(PARSER->subscribe());
    });
}

// reply(msg_id, mode): publishes a MainApp with that id and eeg.mode (7 has no JSON name).
PyObject* py_reply(PyObject*, PyObject* args) {
    // The format "k" needs an unsigned long and does not check for overflow. The later cast keeps
    // the low 32 bits, so 2**32 + 5 would be sent as id 5.
    unsigned long id = 0;
    int mode = 0;
    if (!PyArg_ParseTuple(args, "ki", &id, &mode)) {
        return nullptr;
    }
    ecp::MainApp m;
    m.msg_id = static_cast<std::uint32_t>(id);
    // Mode 0 leaves the eeg field out, so reply(5, 0) reads back as {"msgId":5} alone, while
    // reply(6, 1) adds "EEG_MODE_NORMAL".
    if (mode != 0) {
        m.eeg = ecp::EegAcqResponse{.mode = mode};
    }
    // Needs a live parser: stream() must have been called, with no close() since. The frame is
    // passed through the real parser, so the tests cover decoding as well as delivery.
    PARSER->receive_data(frame(m));
    Py_RETURN_NONE;
}

// Kept apart from PARSER, so a script can hold one live stream of each class at the same time.
std::optional<zu::TcpDataChannel> CHUNKS;

// tcp_stream() -> a PyTcpStream over a fresh data channel; chunk(b) publishes b on it.
PyObject* py_tcp_stream(PyObject*, PyObject*) {
    return py::translate([] {
        CHUNKS.emplace(16);
        return ze_zidev_ivo::python::new_tcp_stream(CHUNKS->subscribe());
    });
}

PyObject* py_chunk(PyObject*, PyObject* arg) {
    char* data = nullptr;
    Py_ssize_t len = 0;
    // For anything but a bytes object this sets TypeError. On success the pointer still belongs to
    // the Python object.
    if (PyBytes_AsStringAndSize(arg, &data, &len) != 0) {
        return nullptr;
    }
    // Copies the bytes into a vector of its own, because the chunk may be read after the Python
    // object is gone. A channel must exist, so tcp_stream() has to come first.
    CHUNKS->send(std::make_shared<const std::vector<std::uint8_t>>(data, data + len));
    Py_RETURN_NONE;
}

// The stream class's own slot functions, called on any object, as the shared holder gives them.
template <typename Item>
struct Slots {
    // aiter_on(stream, obj): the class's __aiter__ applied to obj.
    static PyObject* aiter_on(PyObject*, PyObject* args) {
        PyObject* stream = nullptr;
        PyObject* other = nullptr;
        if (!PyArg_ParseTuple(args, "OO", &stream, &other)) {
            return nullptr;
        }
        // Calls the slot directly. Going through stream.__aiter__ in Python, the interpreter's own
        // wrapper would check the type of self first, and the class's check would never be
        // reached.
        return Py_TYPE(stream)->tp_as_async->am_aiter(other);
    }
    // anext_while_used(stream): __anext__ while another call holds the object.
    static PyObject* anext_while_used(PyObject*, PyObject* stream) {
        // The object must really be the stream class for this Item; the method table pairs each
        // instantiation with its class by name.
        auto& box = py::unbox_object<py::ReceiverHandle<Item>>(stream);
        try {
            // Holds a shared borrow across the slot call, as a concurrent call would. The slot
            // then finds the object in use and fails with "Already borrowed"; the borrow ends when
            // this scope is left, after the result is known.
            py::Shared use(box.borrow);
            return Py_TYPE(stream)->tp_as_async->am_anext(stream);
        } catch (const py::Error&) {
            // The Python error is already set when py::Error is thrown, so null passes it on.
            return nullptr;
        }
    }
};

PyObject* py_close(PyObject*, PyObject*) {
    // Drops the channel's sender: a pending wait and later ones then fail with "Stream ended
    // unexpectedly".
    PARSER.reset();
    Py_RETURN_NONE;
}

// METH_O hands the function its single argument directly, which is why the chunk and anext entries
// parse no tuple, while the aiter entries take two objects and do.
PyMethodDef METHODS[] = {
    {"stream", py_stream, METH_NOARGS, nullptr},
    {"reply", py_reply, METH_VARARGS, nullptr},
    {"close", py_close, METH_NOARGS, nullptr},
    {"tcp_stream", py_tcp_stream, METH_NOARGS, nullptr},
    {"chunk", py_chunk, METH_O, nullptr},
    {"message_aiter_on", Slots<zp::MessageItem>::aiter_on, METH_VARARGS, nullptr},
    {"tcp_aiter_on", Slots<zu::TcpChunk>::aiter_on, METH_VARARGS, nullptr},
    {"message_anext_while_used", Slots<zp::MessageItem>::anext_while_used, METH_O, nullptr},
    {"tcp_anext_while_used", Slots<zu::TcpChunk>::anext_while_used, METH_O, nullptr},
    {},
};
// The size -1 marks a module whose state is global, here PARSER and CHUNKS.
PyModuleDef MODULE = {PyModuleDef_HEAD_INIT, "stream_test", nullptr, -1, METHODS, nullptr, nullptr, nullptr, nullptr};

PyObject* init_stream_test() { return PyModule_Create(&MODULE); }

class Stream : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Starts the interpreter only if none is running; its imports stay visible to the scripts
        // of the tests below.
        if (!Py_IsInitialized()) {
            ze_test::start_python("stream_test", init_stream_test);
            py::translate([] {
                py::install_exit_hook();
                return py::none();
            });
            // Has to precede the tests, whose scripts call run without defining it.
            ze_test::run_python_main(ze_test::PY_BOUNDED_RUN);
            ze_test::run_python_main(R"PY(
import asyncio, time
import stream_test as st
)PY");
        }
    }
};

}  // namespace

// Both replies are sent before anything is awaited, so this also shows that items queue up and
// come out in order, through __anext__ and async for alike. The failing item is used up: the next
// wait gets id 8, not 7 again.
TEST_F(Stream, ItemsAsJsonBytes) {
    ze_test::run_python_main(R"PY(
async def main():
    s = st.stream()
    assert type(s).__name__ == "MessageStream" and type(s).__module__ == "builtins"
    assert s.__aiter__() is s
    st.reply(5, 0)
    st.reply(6, 1)
    assert await s.__anext__() == b'{"Zorven":{"Mcu2App":{"msgId":5}}}'
    got = []
    async for item in s:
        got.append(item)
        break
    assert got == [b'{"Zorven":{"Mcu2App":{"msgId":6,"eeg":{"mode":"EEG_MODE_NORMAL"}}}}'], got
    # A message without a JSON form fails only its own awaitable; the stream goes on.
    st.reply(7, 7)
    st.reply(8, 0)
    try:
        await s.__anext__()
    except Exception as e:
        assert not isinstance(e, RuntimeError), type(e)
        assert "Invalid variant 7" in str(e), e
    else:
        raise AssertionError("no exception")
    assert await s.__anext__() == b'{"Zorven":{"Mcu2App":{"msgId":8}}}'
run(main())
)PY");
}

// Message 1 reaching one of the later waits proves that the cancelled one did not swallow it. The
// two waits are held in a set, so the test does not fix which of them finishes first, only that
// one item completes exactly one wait.
TEST_F(Stream, CancelEndsAWaitAndConcurrentWaitsTakeItemsInOrder) {
    ze_test::run_python_main(R"PY(
async def main():
    s = st.stream()
    waiting = asyncio.ensure_future(s.__anext__())
    await asyncio.sleep(0.05)
    assert not waiting.done()
    t0 = time.monotonic()
    waiting.cancel()
    try:
        await waiting
    except asyncio.CancelledError:
        pass
    assert time.monotonic() - t0 < 1.0
    # The cancellation reaches the operation from the future's done callback, one loop turn later.
    await asyncio.sleep(0.01)
    # Later calls wait afresh; the cancelled wait took nothing. Two waits on one stream take the
    # items one after the other: each completes when its operation got an item.
    waits = {s.__anext__(), s.__anext__()}
    st.reply(1, 0)
    done, pending = await asyncio.wait(waits, timeout=5, return_when=asyncio.FIRST_COMPLETED)
    assert len(done) == 1 and len(pending) == 1
    await asyncio.sleep(0.05)
    assert not any(f.done() for f in pending)
    st.reply(2, 0)
    assert done.pop().result() == b'{"Zorven":{"Mcu2App":{"msgId":1}}}'
    assert await pending.pop() == b'{"Zorven":{"Mcu2App":{"msgId":2}}}'
run(main())
)PY");
}

// The loop sends ids 1 to 16387 without awaiting, so the stream cannot read in between. The
// channel keeps the newest 16384, the oldest three are lost, and the first wait reports Lagged(3).
// The next item is therefore id 4. The second half closes the parser once with a wait already
// pending and once before the wait begins.
TEST_F(Stream, LagAndEndOfStream) {
    ze_test::run_python_main(R"PY(
async def main():
    s = st.stream()
    for i in range(16384 + 3):
        st.reply(i + 1, 0)
    try:
        await s.__anext__()
    except RuntimeError as e:
        assert str(e) == "Lagged(3)", e
    else:
        raise AssertionError("no lag report")
    assert await s.__anext__() == b'{"Zorven":{"Mcu2App":{"msgId":4}}}'
    s = st.stream()
    pending = s.__anext__()
    await asyncio.sleep(0.02)
    st.close()
    for fut in (pending, s.__anext__()):
        try:
            await fut
        except RuntimeError as e:
            assert str(e) == "Stream ended unexpectedly", e
        else:
            raise AssertionError("stream did not end")
run(main())
)PY");
}

// Both stream classes share one holder: __aiter__ refuses an object of another type, and
// __anext__ fails with the borrow error while another call uses the object, leaving the stream
// as it was. PyTcpStream had neither before it shared MessageStream's holder.
TEST_F(Stream, AiterChecksTheTypeAndAnextTakesTheBorrow) {
    // Among the refused objects is a stream of the other class, which has the same holder template
    // but is a different Python type. Publishing after the borrow error and reading the item from
    // the same stream shows that the failed call neither lost the receiver nor kept the borrow.
    ze_test::run_python_main(R"PY(
async def main():
    cases = [
        ("MessageStream", st.stream, st.message_aiter_on, st.message_anext_while_used,
         lambda: st.reply(9, 0), b'{"Zorven":{"Mcu2App":{"msgId":9}}}'),
        ("PyTcpStream", st.tcp_stream, st.tcp_aiter_on, st.tcp_anext_while_used,
         lambda: st.chunk(b"hi"), b"hi"),
    ]
    for name, make, aiter_on, anext_while_used, publish, expected in cases:
        s = make()
        assert type(s).__name__ == name
        assert aiter_on(s, s) is s, name
        for other in (object(), 5, st.stream() if name == "PyTcpStream" else st.tcp_stream()):
            try:
                aiter_on(s, other)
            except TypeError as e:
                assert str(e) == f"'{name}' object expected", (name, e)
            else:
                raise AssertionError(f"{name}.__aiter__ accepted {other!r}")
        s = make()
        try:
            anext_while_used(s)
        except RuntimeError as e:
            assert str(e) == "Already borrowed", (name, e)
        else:
            raise AssertionError(f"{name}.__anext__ ignored the borrow")
        publish()
        assert await s.__anext__() == expected, name
run(main())
)PY");
}
