// GIL guards. On a thread that may or may not hold the GIL (run-time workers, library threads):
//   py::Gil gil; if (!gil) return;   // false once the interpreter is exiting: touch no Python object.
// Around blocking C++ work on a Python thread: py::GilRelease unlocked;  (re-acquired at scope end).
#pragma once

#include <Python.h>

namespace ze_zidev_ivo::python::py {

class Gil {
public:
    Gil() noexcept;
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
    ~GilRelease() { PyEval_RestoreThread(state_); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_;
};

// True from module start-up until the interpreter-exit hook ran.
bool interpreter_alive() noexcept;

}  // namespace ze_zidev_ivo::python::py
