// Owning references. Ref::steal(p) adopts a new reference, Ref::borrow(p) takes one more;
// a Ref releases its object when it goes out of scope, so it must only die with the GIL held.
// The one exception: a thread that the interpreter ends during its exit (see gil.hpp) unwinds
// without the GIL, and its Refs then leave their objects alone.
#pragma once

#include <Python.h>

#include <atomic>
#include <utility>

namespace ze_zidev_ivo::python::py {

namespace detail {

// True until interpreter exit begins (the exit hook of gil.cpp clears it).
inline std::atomic<bool> INTERPRETER_ALIVE{true};

// Whether this thread may touch Python objects in a destructor: always while the interpreter
// lives; during its exit only with the GIL (a thread being unwound by the interpreter has lost it).
inline bool may_release() noexcept {
    return INTERPRETER_ALIVE.load(std::memory_order_acquire) || PyGILState_Check() != 0;
}

}  // namespace detail

class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* object) noexcept { return Ref(object); }
    static Ref borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return Ref(object);
    }

    Ref(const Ref& other) noexcept : object_(other.object_) { Py_XINCREF(object_); }
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Ref() {
        if (object_ != nullptr && detail::may_release()) {
            Py_DECREF(object_);
        }
    }

    PyObject* get() const noexcept { return object_; }
    // Hands the reference to the caller (a C API function that steals, or a return to Python).
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    explicit Ref(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

}  // namespace ze_zidev_ivo::python::py
