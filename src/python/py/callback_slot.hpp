// A process-wide optional Python callable. Every method needs the GIL; the slot's mutex is held only
// to swap or copy the pointer, so no Python code runs and no record is logged while it is held:
//   PY_MSG_RESP_CALLBACK.set(func);            // setter
//   py::deliver(PY_MSG_RESP_CALLBACK, py::SILENT, [&] { return std::array{py::new_str(text)}; });
//                                              // reader on a worker thread (deliver.hpp)
// The stored object is never released at process end (the interpreter is gone by then).
#pragma once

#include <Python.h>

#include <mutex>
#include <utility>

#include "base/process.hpp"
#include "python/py/ref.hpp"

namespace ze_zidev_ivo::python::py {

class PyCallbackSlot {
public:
    PyCallbackSlot() = default;
    PyCallbackSlot(const PyCallbackSlot&) = delete;
    PyCallbackSlot& operator=(const PyCallbackSlot&) = delete;

    // Stores a new reference to `object` (None too: a slot holding None counts as set).
    void set(PyObject* object) { replace(Ref::borrow(object)); }
    void clear() { replace(Ref()); }

    // A new reference to the stored object, or an empty Ref when the slot is empty.
    Ref get() const {
        std::lock_guard lock(mutex_);
        return Ref::borrow(object_);
    }

    bool is_set() const {
        std::lock_guard lock(mutex_);
        return object_ != nullptr;
    }

private:
    void replace(Ref object) {
        {
            std::lock_guard lock(mutex_);
            PyObject* previous = object_;
            object_ = object.release();
            object = Ref::steal(previous);
        }
        // The previous object is released here, after unlocking: its finaliser may call set().
    }

    // Guards object_; a leaf, never held while taking the GIL (runtime/runtime.hpp).
    mutable base::ForkMutex mutex_{base::LockRank::Leaf};
    PyObject* object_ = nullptr;  // owned reference
};

}  // namespace ze_zidev_ivo::python::py
