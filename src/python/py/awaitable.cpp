#include "python/py/awaitable.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "base/process.hpp"
#include "python/py/convert.hpp"
#include "python/py/error.hpp"
#include "python/py/exit.hpp"
#include "python/py/gil.hpp"
#include "runtime/runtime.hpp"

namespace ze_zidev_ivo::python::py {
namespace {

// Everything one awaitable call shares between its future's done callback (loop thread) and its
// operation (run-time workers).
struct Operation : std::enable_shared_from_this<Operation> {
    // The operation runs on this strand, and cancellation is emitted on it, never concurrently.
    asio::any_io_executor strand;
    asio::cancellation_signal signal;
    std::atomic<bool> cancelled{false};
    // Owned references, released under the GIL when the operation completes; leaked on purpose if
    // it completes after interpreter exit. Written before the spawn, then only by the operation.
    PyObject* loop = nullptr;
    PyObject* future = nullptr;
    PyObject* context = nullptr;
    // Where it runs: a forked child has a copy of the parent's futures but none of its workers,
    // so it must neither signal the operation nor release its strand there.
    const std::uint64_t process = base::process_generation();

    explicit Operation(asio::any_io_executor s) : strand(std::move(s)) {}

    bool of_this_process() const noexcept { return process == base::process_generation(); }

    void cancel() {
        if (!of_this_process()) {
            return;
        }
        if (!cancelled.exchange(true)) {
            asio::post(strand, [self = shared_from_this()] { self->signal.emit(asio::cancellation_type::all); });
        }
    }
};

constexpr const char* OPERATION_CAPSULE = "ze_zidev_ivo.awaitable.operation";

// Process-wide Python objects of the bridge, made on first use under the GIL and never released.
PyObject* GET_RUNNING_LOOP = nullptr;
PyObject* COPY_CONTEXT = nullptr;
PyObject* COMPLETE = nullptr;
PyObject* OPERATION_ERROR = nullptr;

PyObject* module_attribute(const char* module, const char* name) {
    Ref m = check(PyImport_ImportModule(module));
    return check(PyObject_GetAttrString(m.get(), name)).release();
}

// On the loop's thread: completes the future unless it is already done (cancelled meanwhile).
PyObject* complete_future(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "complete_future takes 3 arguments");
        return nullptr;
    }
    PyObject* future = args[0];
    Ref done = Ref::steal(PyObject_CallMethod(future, "done", nullptr));
    if (!done) {
        return nullptr;
    }
    if (done.get() == Py_True) {
        Py_RETURN_NONE;
    }
    Ref setter = Ref::steal(PyUnicode_InternFromString(args[2] == Py_True ? "set_exception" : "set_result"));
    if (!setter) {
        return nullptr;
    }
    // One-argument call: a tuple result such as () must not be spread into arguments.
    Ref r = Ref::steal(PyObject_CallMethodOneArg(future, setter.get(), args[1]));
    if (!r) {
        return nullptr;
    }
    Py_RETURN_NONE;
}
PyMethodDef COMPLETE_DEF = {"complete_future", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&complete_future)),
                            METH_FASTCALL, nullptr};

// The future's done callback: a cancelled future stops its operation.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
    auto* op = static_cast<std::shared_ptr<Operation>*>(PyCapsule_GetPointer(capsule, OPERATION_CAPSULE));
    if (op == nullptr) {
        return nullptr;
    }
    Ref cancelled = Ref::steal(PyObject_CallMethod(future, "cancelled", nullptr));
    if (!cancelled) {
        return nullptr;
    }
    if (cancelled.get() == Py_True) {
        (*op)->cancel();
    }
    Py_RETURN_NONE;
}
PyMethodDef ON_DONE_DEF = {"on_future_done", on_future_done, METH_O, nullptr};

void free_operation_capsule(PyObject* capsule) {
    auto* op = static_cast<std::shared_ptr<Operation>*>(PyCapsule_GetPointer(capsule, OPERATION_CAPSULE));
    if (op != nullptr && (*op)->of_this_process()) {
        delete op;
    }
}

Ref done_callback(const std::shared_ptr<Operation>& op) {
    auto* holder = new std::shared_ptr<Operation>(op);
    PyObject* capsule = PyCapsule_New(holder, OPERATION_CAPSULE, free_operation_capsule);
    if (capsule == nullptr) {
        delete holder;
        raise_current();
    }
    Ref owned = Ref::steal(capsule);
    return check(PyCFunction_New(&ON_DONE_DEF, owned.get()));
}

// The pending Python error as an exception object with its traceback; none is left pending.
Ref take_exception() {
    FetchedError e = FetchedError::take();
    if (e.value && e.traceback) {
        PyException_SetTraceback(e.value.get(), e.traceback.get());
    }
    return std::move(e.value);
}

// The outcome as (value, is_exception); never leaves a Python error pending.
std::pair<Ref, bool> outcome(const Completion& done, const std::string& failure) {
    try {
        if (done) {
            Ref value = done();
            if (value) {
                return {std::move(value), false};
            }
            raise_current();
        }
        raise(operation_error_class(), failure);
    } catch (const Error&) {
    } catch (const std::exception& e) {
        try {
            raise(operation_error_class(), e.what());
        } catch (const Error&) {
        }
    }
    Ref exception = take_exception();
    if (!exception) {
        // The interpreter could not even build the exception (out of memory).
        return {Ref::borrow(PyExc_MemoryError), true};
    }
    return {std::move(exception), true};
}

// Needs the GIL.
void finish_with_gil(Operation& op, const Completion& done, const std::string& failure) {
    Ref loop = Ref::steal(std::exchange(op.loop, nullptr));
    Ref future = Ref::steal(std::exchange(op.future, nullptr));
    Ref context = Ref::steal(std::exchange(op.context, nullptr));
    if (op.cancelled.load()) {
        return;
    }
    Ref cancelled = Ref::steal(PyObject_CallMethod(future.get(), "cancelled", nullptr));
    if (!cancelled || cancelled.get() == Py_True) {
        PyErr_Clear();
        return;
    }
    auto [value, is_exception] = outcome(done, failure);
    Ref method = Ref::steal(PyObject_GetAttrString(loop.get(), "call_soon_threadsafe"));
    Ref args = method ? Ref::steal(PyTuple_Pack(4, COMPLETE, future.get(), value.get(),
                                                is_exception ? Py_True : Py_False))
                      : Ref();
    Ref kwargs = args ? Ref::steal(Py_BuildValue("{s:O}", "context", context.get())) : Ref();
    Ref r = kwargs ? Ref::steal(PyObject_Call(method.get(), args.get(), kwargs.get())) : Ref();
    if (!r) {
        // The loop was closed meanwhile: nobody can receive the result any more.
        PyErr_Clear();
    }
}

// On a worker: hands the outcome to the loop's thread, unless the future was cancelled.
void finish(Operation& op, const Completion& done, const std::string& failure) {
    // Once the interpreter is exiting, its objects are left alone.
    with_gil([&] { finish_with_gil(op, done, failure); });
}

asio::awaitable<void> run(asio::awaitable<Completion> operation, std::shared_ptr<Operation> op) {
    Completion done;
    std::string failure;
    try {
        done = co_await std::move(operation);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown C++ exception";
    }
    finish(*op, done, failure);
}

}  // namespace

Completion unit() {
    return [] { return check(PyTuple_New(0)); };
}

Completion integer(std::uint64_t value) {
    return [value] { return new_uint(value); };
}

Completion bytes(std::vector<std::uint8_t> value) {
    return [value = std::move(value)] { return new_bytes(value); };
}

Completion runtime_error(std::string message) {
    return [message = std::move(message)]() -> Ref { raise(PyExc_RuntimeError, message); };
}

PyObject* operation_error_class() {
    if (OPERATION_ERROR == nullptr) {
        OPERATION_ERROR = check(PyErr_NewExceptionWithDoc(
                                    "ze_zidev_ivo.AsyncOperationError",
                                    "An awaitable's operation stopped abnormally; the message says why.",
                                    PyExc_Exception, nullptr))
                              .release();
    }
    return OPERATION_ERROR;
}

runtime::Runtime& shared_runtime() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        if (!on_interpreter_exit([] { runtime::shutdown_shared(exit_deadline()); })) {
            // Exit already ran: whatever is spawned from now on must never run.
            runtime::shutdown_shared(std::chrono::steady_clock::now());
        }
    });
    return runtime::shared();
}

Ref start_awaitable(asio::awaitable<Completion> operation) {
    if (GET_RUNNING_LOOP == nullptr) {
        GET_RUNNING_LOOP = module_attribute("asyncio", "get_running_loop");
    }
    if (COPY_CONTEXT == nullptr) {
        COPY_CONTEXT = module_attribute("contextvars", "copy_context");
    }
    if (COMPLETE == nullptr) {
        COMPLETE = check(PyCFunction_New(&COMPLETE_DEF, nullptr)).release();
    }
    // Without a running loop this raises asyncio's RuntimeError and the operation is dropped unrun.
    Ref loop = check(PyObject_CallNoArgs(GET_RUNNING_LOOP));
    Ref context = check(PyObject_CallNoArgs(COPY_CONTEXT));
    Ref future = check(PyObject_CallMethod(loop.get(), "create_future", nullptr));

    runtime::Runtime& rt = shared_runtime();
    auto op = std::make_shared<Operation>(rt.make_strand());
    Ref callback = done_callback(op);
    Ref add = check(PyUnicode_InternFromString("add_done_callback"));
    check(PyObject_CallMethodOneArg(future.get(), add.get(), callback.get()));

    op->loop = Ref(loop).release();
    op->future = Ref(future).release();
    op->context = context.release();
    // The completion handler keeps the operation (and with it the signal that the spawned
    // coroutine's cancellation state lives in) until the coroutine is completely gone.
    auto strand = op->strand;
    auto slot = op->signal.slot();
    asio::co_spawn(strand, run(std::move(operation), op),
                   asio::bind_cancellation_slot(slot, [keep = op](std::exception_ptr) {}));
    return future;
}

}  // namespace ze_zidev_ivo::python::py
