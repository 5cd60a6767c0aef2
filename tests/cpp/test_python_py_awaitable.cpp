// The asyncio bridge inside an embedded interpreter: a test-only module offers awaitable functions
// over small operations, and Python code drives them with asyncio.
#include <Python.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <optional>
#include <string>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "py_embed.hpp"
#include "python/py/awaitable.hpp"
#include "python/py/convert.hpp"
#include "python/py/error.hpp"
#include "python/py/exit.hpp"
#include "python/py/gil.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"

namespace py = ze_zidev_ivo::python::py;
namespace rt = ze_zidev_ivo::runtime;

namespace {

// Held by the test to keep gated operations waiting.
rt::AsyncMutex GATE;
// Empty while the gate is open. It lives outside the functions because closing and opening are two
// separate Python calls, and the mutex stays locked exactly as long as this guard exists.
std::optional<rt::AsyncMutex::Guard> GATE_GUARD;
// Both counters are atomic because coroutines raise them on worker threads while py_counts reads
// them from Python's thread. They are never reset, so a test takes a reading first and compares
// against it.
std::atomic<int> STARTED{0};
std::atomic<int> ABORTED{0};

// The coroutine body does not run when this is called, only once the bridge has started it, so
// STARTED counts operations that really began running.
asio::awaitable<py::Completion> after(long ms, long value) {
    ++STARTED;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await timer.async_wait(asio::use_awaitable);
    // The cast wraps a negative value, for example -1 becomes 2**64 - 1, so scripts should pass
    // zero or more.
    co_return py::integer(static_cast<std::uint64_t>(value));
}

// Suspends for as long as the test holds GATE_GUARD, which gives the tests an operation that stays
// pending without depending on time.
asio::awaitable<py::Completion> through_gate(long value) {
    ++STARTED;
    try {
        // The guard lives only inside the try block, so the gate is free again before the result
        // is returned, and several waiters pass one after the other.
        auto guard = co_await GATE.lock();
    } catch (const std::system_error&) {
        // A cancelled lock() surfaces here as std::system_error. It is counted so that Python can
        // see the operation itself stopped, then rethrown so that the coroutine still ends as
        // cancelled and not with a value.
        ++ABORTED;
        throw;
    }
    co_return py::integer(static_cast<std::uint64_t>(value));
}

// Takes the text by value, so the coroutine frame owns a copy. The caller's pointer belongs to a
// Python argument that may be gone before the coroutine resumes.
asio::awaitable<py::Completion> failing(std::string text) {
    // Posting forces one suspension, so the error is produced after a resume and not in the
    // coroutine's first stretch.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return py::runtime_error(std::move(text));
}

asio::awaitable<py::Completion> crashing(std::string text) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // Leaves by exception where failing() returns an error as its completion. The bridge has to
    // turn this into AsyncOperationError, while the other becomes a plain RuntimeError.
    throw std::logic_error(text);
}

asio::awaitable<py::Completion> unit_after_post() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // Arrives in Python as the empty tuple, which the test compares with ().
    co_return py::unit();
}

PyObject* py_after(PyObject*, PyObject* args) {
    long ms = 0;
    long value = 0;
    if (!PyArg_ParseTuple(args, "ll", &ms, &value)) {
        // PyArg_ParseTuple has already set the Python exception, so returning null is enough to
        // raise it.
        return nullptr;
    }
    // The lambda runs before this function returns, so capturing locals by reference is fine; the
    // coroutine receives its own copies of both numbers.
    return py::translate([&] { return py::start_awaitable(after(ms, value)); });
}

PyObject* py_gated(PyObject*, PyObject* args) {
    long value = 0;
    if (!PyArg_ParseTuple(args, "l", &value)) {
        return nullptr;
    }
    return py::translate([&] { return py::start_awaitable(through_gate(value)); });
}

PyObject* py_failing(PyObject*, PyObject* args) {
    const char* text = nullptr;
    if (!PyArg_ParseTuple(args, "s", &text)) {
        return nullptr;
    }
    return py::translate([&] { return py::start_awaitable(failing(text)); });
}

PyObject* py_crashing(PyObject*, PyObject* args) {
    const char* text = nullptr;
    if (!PyArg_ParseTuple(args, "s", &text)) {
        return nullptr;
    }
    return py::translate([&] { return py::start_awaitable(crashing(text)); });
}

PyObject* py_unit(PyObject*, PyObject*) {
    return py::translate([&] { return py::start_awaitable(unit_after_post()); });
}

PyObject* py_close_gate(PyObject*, PyObject*) {
    // try_lock does not wait, so the interpreter's thread cannot block here. The returned bool
    // tells the script whether the guard was obtained.
    GATE_GUARD = GATE.try_lock();
    return PyBool_FromLong(GATE_GUARD.has_value());
}

PyObject* py_open_gate(PyObject*, PyObject*) {
    // Destroying the guard unlocks the mutex and lets a waiting through_gate continue. With no
    // guard held this does nothing.
    GATE_GUARD.reset();
    Py_RETURN_NONE;
}

PyObject* py_counts(PyObject*, PyObject*) {
    // The scripts index this tuple: 0 is started, 1 aborted, 2 waiting at the gate. The format "n"
    // reads a Py_ssize_t, so the cast must stay in step with it. The three values are read one by
    // one, not as a single snapshot.
    return Py_BuildValue("(iin)", STARTED.load(), ABORTED.load(), static_cast<Py_ssize_t>(GATE.waiting()));
}

// Only asks whether the shared run-time exists. Calling rt::shared() here would create it and
// defeat the first test.
PyObject* py_runtime_started(PyObject*, PyObject*) { return PyBool_FromLong(rt::shared_started()); }

// Python keeps pointers into this table, so it must have static lifetime; the empty last entry
// marks its end.
PyMethodDef METHODS[] = {
    {"after", py_after, METH_VARARGS, nullptr},
    {"gated", py_gated, METH_VARARGS, nullptr},
    {"failing", py_failing, METH_VARARGS, nullptr},
    {"crashing", py_crashing, METH_VARARGS, nullptr},
    {"unit", py_unit, METH_NOARGS, nullptr},
    {"close_gate", py_close_gate, METH_NOARGS, nullptr},
    {"open_gate", py_open_gate, METH_NOARGS, nullptr},
    {"counts", py_counts, METH_NOARGS, nullptr},
    {"runtime_started", py_runtime_started, METH_NOARGS, nullptr},
    {},
};
// The size -1 says that the module keeps its state in globals, here the gate and the counters.
PyModuleDef MODULE = {PyModuleDef_HEAD_INIT, "bridge_test", nullptr, -1, METHODS, nullptr, nullptr, nullptr, nullptr};

PyObject* init_bridge_test() { return PyModule_Create(&MODULE); }

class Bridge : public testing::Test {
protected:
    // The interpreter is shared by the tests of this suite, and so are the names their scripts
    // leave behind: later scripts use asyncio and bt without importing them.
    static void SetUpTestSuite() {
        if (!Py_IsInitialized()) {
            // A built-in module must be registered before the interpreter initialises, so its init
            // function is handed over at start-up.
            ze_test::start_python("bridge_test", init_bridge_test);
            py::translate([] {
                py::install_exit_hook();
                return py::none();
            });
            // The test scripts call run, until and wait_until without defining them, so this
            // set-up has to come before them.
            ze_test::run_python_main(ze_test::PY_BOUNDED_RUN);
            ze_test::run_python_main(R"(
import asyncio, threading, time
import bridge_test as bt
)");
        }
    }
};

}  // namespace

// Must stay the first test of the suite: once an awaitable call has created the shared run-time,
// the first assertion can no longer hold.
TEST_F(Bridge, NothingStartsBeforeTheFirstAwaitableCall) {
    ze_test::run_python_main(R"(
assert not bt.runtime_started()
try:
    bt.unit()
except RuntimeError as e:
    assert "no running event loop" in str(e), e
else:
    raise AssertionError("no RuntimeError without a running loop")
# The call found no loop before anything else: the run-time is still not there.
assert not bt.runtime_started()
)");
}

// The value 2**32 - 1 would come back as -1 if it were narrowed to a signed 32-bit integer. The 20
// ms operation is still pending when the crash happens, which shows that the failure does not
// spread.
TEST_F(Bridge, ResultsAndErrorsReachTheirFutures) {
    ze_test::run_python_main(R"(
async def main():
    assert await bt.unit() == ()
    assert await bt.after(0, 42) == 42
    assert await bt.after(1, 2**32 - 1) == 2**32 - 1
    try:
        await bt.failing("Failed to send command to TCP server: No active connection")
    except RuntimeError as e:
        assert str(e) == "Failed to send command to TCP server: No active connection", e
    else:
        raise AssertionError("no RuntimeError")
    # An abnormal stop fails only its own future, with the bridge's class.
    fut_ok = bt.after(20, 5)
    try:
        await bt.crashing("bad uuid text")
    except Exception as e:
        assert type(e).__name__ == "AsyncOperationError", type(e)
        assert issubclass(type(e), Exception) and not issubclass(type(e), RuntimeError)
        assert "bad uuid text" in str(e)
    else:
        raise AssertionError("no exception")
    assert await fut_ok == 5
    assert bt.runtime_started()
run(main())
)");
}

// Both operations start at once, so the 0 ms one finishes first and the expected order is [2, 1],
// the reverse of the call order. The thread checks show that the callbacks run on the loop's
// thread, although workers complete the operations.
TEST_F(Bridge, CompletionFollowsTheOperationsAndTheLoopThread) {
    ze_test::run_python_main(R"(
async def main():
    loop = asyncio.get_running_loop()
    done = []
    slow = bt.after(300, 1)
    fast = bt.after(0, 2)
    slow.add_done_callback(lambda f: done.append((f.result(), threading.get_ident())))
    fast.add_done_callback(lambda f: done.append((f.result(), threading.get_ident())))
    await asyncio.gather(slow, fast)
    assert [v for v, _ in done] == [2, 1], done
    assert all(t == threading.get_ident() for _, t in done)
run(main())
)");
}

// The waiting count reaches 1 before anything awaits the future, so the call alone started the
// operation.
TEST_F(Bridge, OperationRunsWithoutBeingAwaited) {
    ze_test::run_python_main(R"(
async def main():
    bt.close_gate()
    before = bt.counts()[0]
    fut = bt.gated(9)
    await until(lambda: bt.counts()[2] == 1, bt.counts)
    assert bt.counts()[0] == before + 1
    bt.open_gate()
    await asyncio.sleep(0)
    assert await fut == 9
run(main())
)");
}

// Each cancellation waits until the operation is queued at the gate, because only a failure inside
// GATE.lock() raises the aborted count.
TEST_F(Bridge, CancellingAWaitingFutureStopsItsOperation) {
    ze_test::run_python_main(R"(
async def main():
    assert bt.close_gate()
    aborted = bt.counts()[1]
    fut = bt.gated(1)
    await until(lambda: bt.counts()[2] == 1)
    fut.cancel()
    await until(lambda: bt.counts()[1] == aborted + 1)
    assert bt.counts()[2] == 0
    assert fut.cancelled()
    # Cancelling the task that awaits a future cancels the operation too.
    task = asyncio.ensure_future(bt.gated(2))
    await until(lambda: bt.counts()[2] == 1)
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        pass
    await until(lambda: bt.counts()[1] == aborted + 2)
    # A later call waits afresh and completes once the gate opens.
    later = bt.gated(3)
    bt.open_gate()
    assert await later == 3
    # A future cancelled after its operation finished keeps its cancelled state (no late result).
    fut = bt.after(0, 4)
    fut.cancel()
    await asyncio.sleep(0.05)
    assert fut.cancelled()
run(main())
)");
}

// asyncio.run cancels left-over tasks, but a bare future is not a task, so it is still pending
// when the loop closes. Opening the gate then makes the operation finish with no loop to deliver
// to.
TEST_F(Bridge, ResultsForAClosedLoopAreDropped) {
    ze_test::run_python_main(R"(
bt.close_gate()
holder = {}
async def leave_pending():
    holder["fut"] = bt.gated(5)
asyncio.run(leave_pending())
# The loop is closed; completing into it must be harmless.
bt.open_gate()
wait_until(lambda: bt.counts()[2] == 0)
time.sleep(0.05)
assert not holder["fut"].done()
)");
}

// Last: the interpreter exits with an operation still suspended and a worker busy.
TEST_F(Bridge, InterpreterExitStopsTheRunTime) {
    // Relies on the holder dict that the previous test left in the interpreter. The timer is set
    // to 100 seconds, so a quick exit proves that nobody waited for it.
    ze_test::run_python_main(R"(
async def leave_running():
    bt.close_gate()
    holder["waiting"] = bt.gated(6)
    holder["slow"] = bt.after(100000, 7)
asyncio.run(leave_running())
)");
    // The reference is taken before finalising and read again afterwards: shutting down stops the
    // run-time but does not destroy it.
    rt::Runtime& shared = rt::shared();
    EXPECT_FALSE(shared.is_shut_down());
    // Runs the exit hook installed in SetUpTestSuite. No test after this one can use the
    // interpreter.
    EXPECT_EQ(Py_FinalizeEx(), 0);
    EXPECT_TRUE(shared.is_shut_down());
    EXPECT_FALSE(py::interpreter_alive());
}
