// MessageStream, which no Python call hands out, made natively over a parser's channel inside an
// embedded interpreter and driven from asyncio: items, cancellation, order, lag, end of stream.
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
#include "python/py_msg_parser.hpp"

namespace py = ze_zidev_ivo::python::py;
namespace zp = ze_zidev_ivo::proto;
namespace ecp = ze_zidev_ivo::eeg_cap_proto;

namespace {

std::optional<zp::MessageParser> PARSER;

std::vector<std::uint8_t> frame(const ecp::MainApp& m) {
    return ze_test::forge_frame(zp::MsgType::Zorven, zp::encode_to_vec(m));
}

// stream() -> a MessageStream over a fresh parser's channel (the previous parser is dropped).
PyObject* py_stream(PyObject*, PyObject*) {
    return py::translate([] {
        PARSER.emplace("dev-1", zp::MsgType::Zorven);
        return ze_zidev_ivo::python::new_message_stream(PARSER->subscribe());
    });
}

// reply(msg_id, mode): publishes a MainApp with that id and eeg.mode (7 has no JSON name).
PyObject* py_reply(PyObject*, PyObject* args) {
    unsigned long id = 0;
    int mode = 0;
    if (!PyArg_ParseTuple(args, "ki", &id, &mode)) {
        return nullptr;
    }
    ecp::MainApp m;
    m.msg_id = static_cast<std::uint32_t>(id);
    if (mode != 0) {
        m.eeg = ecp::EegAcqResponse{.mode = mode};
    }
    PARSER->receive_data(frame(m));
    Py_RETURN_NONE;
}

PyObject* py_close(PyObject*, PyObject*) {
    PARSER.reset();
    Py_RETURN_NONE;
}

PyMethodDef METHODS[] = {
    {"stream", py_stream, METH_NOARGS, nullptr},
    {"reply", py_reply, METH_VARARGS, nullptr},
    {"close", py_close, METH_NOARGS, nullptr},
    {},
};
PyModuleDef MODULE = {PyModuleDef_HEAD_INIT, "stream_test", nullptr, -1, METHODS, nullptr, nullptr, nullptr, nullptr};

PyObject* init_stream_test() { return PyModule_Create(&MODULE); }

class Stream : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!Py_IsInitialized()) {
            ze_test::start_python("stream_test", init_stream_test);
            py::translate([] {
                py::install_exit_hook();
                return py::none();
            });
            ze_test::run_python_main(ze_test::PY_BOUNDED_RUN);
            ze_test::run_python_main(R"PY(
import asyncio, time
import stream_test as st
)PY");
        }
    }
};

}  // namespace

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
