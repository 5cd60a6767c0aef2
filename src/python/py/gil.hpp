// GIL guards. On a thread that may or may not hold the GIL (run-time workers, library threads, and
// the logging bridge and callback invokers on any thread), run the Python work through with_gil:
//   py::with_gil([&] { ... touch Python objects ... });   // false, f not run, once exit began
// Around blocking C++ work on a Python thread: py::GilRelease unlocked;  (re-acquired at scope end).
//
// Interpreter exit: once finalisation has begun, a thread other than the finalising one that
// waits for the GIL again (Python code it runs sleeps, blocks or is switched out) is ended by the
// interpreter with a forced unwind (py::ForcedUnwind, error.hpp). with_gil parks such a thread
// for good instead, because the unwind could not pass the frames above it (the run-time's
// coroutines, the noexcept emitters of log records); the process ends around it.
#pragma once

#include <Python.h>

#include <utility>

#include "python/py/error.hpp"

namespace ze_zidev_ivo::python::py {

// A plain guard: prefer with_gil, which also handles the interpreter ending the thread.
class Gil {
public:
    Gil();
    ~Gil();
    Gil(const Gil&) = delete;
    Gil& operator=(const Gil&) = delete;

    explicit operator bool() const noexcept { return held_; }

private:
    PyGILState_STATE state_{};
    bool held_ = false;
};

class GilRelease {
public:
    GilRelease() noexcept : state_(PyEval_SaveThread()) {}
    // Taking the GIL back may end the thread (interpreter exit): the unwind must leave from here.
    ~GilRelease() noexcept(false) { PyEval_RestoreThread(state_); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_;
};

// True from module start-up until the interpreter-exit hook ran.
bool interpreter_alive() noexcept;

// Blocks the calling thread until the process ends.
[[noreturn]] void park_thread() noexcept;

// Runs f() with the GIL held; returns false without running it once the interpreter is exiting.
// Exceptions of f propagate, but the interpreter ending the thread parks it (see above).
template <typename F>
bool with_gil(F&& f) {
    try {
        Gil gil;
        if (!gil) {
            return false;
        }
        std::forward<F>(f)();
        return true;
    } catch (const ForcedUnwind&) {
        park_thread();
    }
}

}  // namespace ze_zidev_ivo::python::py
