// Python errors inside C++ code: set the Python error and throw py::Error (raise() does both);
// the trampolines of function.hpp turn it, and any other C++ exception, into a Python exception.
#pragma once

#include <Python.h>

#include <exception>
#include <string>
#include <string_view>
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "python/py/ref.hpp"

namespace ze_zidev_ivo::python::py {

// The unwind by which the interpreter ends a thread that wants the GIL back after finalisation
// began (glibc's pthread_exit). It is never swallowed: every catch-all rethrows it first, and no
// function that can run Python code is noexcept, so on a Python thread it reaches the thread's
// start. Threads whose frames it cannot pass take the GIL through with_gil (gil.hpp).
#if defined(__GLIBCXX__)
using ForcedUnwind = abi::__forced_unwind;
#else
struct ForcedUnwind {};  // elsewhere threads are not ended by unwinding; never thrown
#endif

// Thrown when the Python error indicator is set and the call must unwind to the interpreter.
struct Error {};

[[noreturn]] void raise(PyObject* exception_type, std::string_view message);
// Throws if the interpreter already set an error (a -1/NULL return of the C API).
[[noreturn]] void raise_current();

// Adopts a new reference from the C API; throws Error when it is NULL.
inline Ref check(PyObject* result) {
    if (result == nullptr) {
        raise_current();
    }
    return Ref::steal(result);
}
inline void check_status(int status) {
    if (status < 0) {
        raise_current();
    }
}

// "argument 'name': message": the argument errors that name the argument.
[[noreturn]] void raise_argument_error(PyObject* exception_type, std::string_view argument,
                                       std::string_view message);
// Re-raises the pending TypeError (or OverflowError) with the argument's name in front.
[[noreturn]] void rename_pending_error(std::string_view argument);

// The borrow error of objects used exclusively during a call.
[[noreturn]] void raise_borrow_error(bool exclusive_wanted);

// Inside a catch block: sets the Python error for the exception in flight. Returns nullptr.
// A ForcedUnwind in flight is rethrown.
PyObject* set_error_from_current_exception();

// Runs f (returning Ref) and converts every exception into a Python error and a nullptr result;
// only the interpreter ending the thread passes through.
template <typename F>
PyObject* translate(F&& f) {
    try {
        return f().release();
    } catch (const ForcedUnwind&) {
        throw;
    } catch (...) {
        return set_error_from_current_exception();
    }
}

// Takes the pending Python error (none is left pending) and describes it as
// "PyErr { type: <class 'ValueError'>, value: ValueError('x'), traceback: Some(<traceback ...>) }";
// the traceback is None when the error has none. Needs the GIL and a pending error.
std::string take_error_description();

// The pending Python error, taken out and normalised; none is left pending (all three empty when
// there was none). restore() makes it pending again.
struct FetchedError {
    Ref type;
    Ref value;
    Ref traceback;

    static FetchedError take();
    void restore() &&;
};

// The interpreter's repr of an object as UTF-8, never failing (a marker text instead).
std::string repr_text(PyObject* object);

}  // namespace ze_zidev_ivo::python::py
