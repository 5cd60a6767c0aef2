// Classes. Describe one with a ClassSpec and keep it in a process-wide py::Class; the type object
// is built on first use (Class::get at module start-up, Class::require elsewhere). A C++ value is
// held inline with py::Boxed<T>: .basicsize = py::boxed_size<T>, .dealloc = py::boxed_dealloc<T>,
// instances from py::new_boxed<T>(cls, ctor args...), the value from py::unbox<T>(self).
// A value whose work runs on the process's threads (a link, a channel) is taken with
// py::unbox_here<T>(self): in a forked child an object made by the parent raises RuntimeError.
// Boxes made in a parent are never destroyed in a child: their values may hold mutexes that the
// parent's threads held at the fork.
#pragma once

#include <Python.h>

#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "base/process.hpp"
#include "python/py/borrow.hpp"
#include "python/py/error.hpp"

namespace ze_zidev_ivo::python::py {

// Made by py::constructor<"(a, b)", impl>() (function.hpp).
struct Constructor {
    const char* signature = nullptr;
    newfunc function = nullptr;
};

struct ClassSpec {
    const char* name;  // bare name: the class is "builtins.<name>"
    Py_ssize_t basicsize = sizeof(PyObject);
    destructor dealloc = nullptr;  // default: frees a plain object
    Constructor constructor{};     // none: calling the class raises "No constructor defined for <name>"
    std::span<const PyType_Slot> slots{};  // further slots (repr, richcompare, ...), no terminator
    PyMethodDef* methods = nullptr;        // terminated by {}
    PyGetSetDef* getters = nullptr;        // terminated by {}
    void (*init)(PyTypeObject* type) = nullptr;  // class attributes; throws py::Error
};

class Class {
public:
    explicit Class(const ClassSpec& spec) : spec_(spec) {}
    Class(const Class&) = delete;
    Class& operator=(const Class&) = delete;

    const char* name() const noexcept { return spec_.name; }
    // The type object, built on first call; nullptr with the interpreter's error when it cannot be.
    PyTypeObject* get();
    // For operations that need the class: prints the interpreter's error and raises
    // RuntimeError "failed to create type object for <name>" when it cannot be built.
    PyTypeObject* require();

private:
    ClassSpec spec_;
    PyTypeObject* type_ = nullptr;  // GIL guards it; built once and kept for the life of the process
};

template <typename T>
struct Boxed {
    PyObject_HEAD
    BorrowFlag borrow;
    std::uint64_t process;  // base::process_generation() when it was made
    T value;
};

template <typename T>
inline constexpr Py_ssize_t boxed_size = sizeof(Boxed<T>);

template <typename T>
Boxed<T>& unbox_object(PyObject* self) noexcept {
    return *reinterpret_cast<Boxed<T>*>(self);
}

template <typename T>
T& unbox(PyObject* self) noexcept {
    return unbox_object<T>(self).value;
}

// RuntimeError "This <class> belongs to the parent process..." (base::parent_process_text).
[[noreturn]] void raise_parent_object(PyObject* self);

template <typename T>
T& unbox_here(PyObject* self) {
    auto& box = unbox_object<T>(self);
    if (box.process != base::process_generation()) {
        raise_parent_object(self);
    }
    return box.value;
}

template <typename T>
void boxed_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    if (unbox_object<T>(self).process == base::process_generation()) {
        std::destroy_at(&unbox<T>(self));
    }
    type->tp_free(self);
    Py_DECREF(type);
}

template <typename T, typename... A>
Ref new_boxed(PyTypeObject* type, A&&... args) {
    Ref self = check(type->tp_alloc(type, 0));
    auto* box = reinterpret_cast<Boxed<T>*>(self.get());
    try {
        std::construct_at(&box->borrow);
        box->process = base::process_generation();
        if constexpr (std::is_constructible_v<T, A...>) {
            std::construct_at(&box->value, std::forward<A>(args)...);
        } else {
            // Aggregates: clang has no parenthesised aggregate initialisation yet.
            ::new (static_cast<void*>(&box->value)) T{std::forward<A>(args)...};
        }
    } catch (const ForcedUnwind&) {
        // The interpreter is ending this thread, which holds no GIL any more: leave the object be.
        throw;
    } catch (...) {
        // Free without the value's destructor: it was never constructed.
        PyObject* raw = self.release();
        type->tp_free(raw);
        Py_DECREF(type);
        throw;
    }
    return self;
}

template <typename T, typename... A>
Ref new_boxed(Class& cls, A&&... args) {
    return new_boxed<T>(cls.require(), std::forward<A>(args)...);
}

}  // namespace ze_zidev_ivo::python::py
