/*
 * Carries failures between C++ exceptions and the interpreter's pending error. The raise functions
 * set the Python error and throw py::Error as its marker; set_error_from_current_exception goes
 * the other way for functions called by the interpreter. FetchedError takes the pending error out
 * so that Python code can run in between. All of it needs the GIL.
 */
#include "python/py/error.hpp"

#include <exception>
#include <new>

#include <fmt/format.h>

namespace ze_zidev_ivo::python::py {

void raise(PyObject* exception_type, std::string_view message) {
    Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                               "replace"));
    // If the text cannot be made, the error from that attempt stays pending and accompanies the
    // throw.
    if (text) {
        PyErr_SetObject(exception_type, text.get());
    }
    throw Error{};
}

void raise_current() {
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
    }
    throw Error{};
}

void raise_argument_error(PyObject* exception_type, std::string_view argument, std::string_view message) {
    raise(exception_type, fmt::format("argument '{}': {}", argument, message));
}

// Fetching clears the pending error, and normalising makes the value a real exception instance.
// With nothing pending all three stay null.
FetchedError FetchedError::take() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    return {Ref::steal(type), Ref::steal(value), Ref::steal(traceback)};
}

void FetchedError::restore() && {
    PyErr_Restore(type.release(), value.release(), traceback.release());
}

// Needs a pending error. A TypeError "bad value" for argument chip is raised again with the same
// type as "argument 'chip': bad value", without its old traceback; other kinds of error pass
// through unchanged.
void rename_pending_error(std::string_view argument) {
    FetchedError e = FetchedError::take();
    if (e.type && (PyErr_GivenExceptionMatches(e.type.get(), PyExc_TypeError) ||
                   PyErr_GivenExceptionMatches(e.type.get(), PyExc_OverflowError))) {
        Ref text = Ref::steal(PyObject_Str(e.value.get()));
        Py_ssize_t size = 0;
        const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
        if (utf8 != nullptr) {
            raise_argument_error(e.type.get(), argument, std::string_view(utf8, static_cast<std::size_t>(size)));
        }
        // Drops the failure of str() itself, so that the original error can be restored.
        PyErr_Clear();
    }
    std::move(e).restore();
    raise_current();
}

void raise_borrow_error(bool exclusive_wanted) {
    raise(PyExc_RuntimeError, exclusive_wanted ? "Already borrowed" : "Already mutably borrowed");
}

// Call it only inside a catch block: the bare throw rethrows the exception in flight to sort it by
// type. A ForcedUnwind must keep travelling, since its thread is ending and no longer holds the
// GIL.
PyObject* set_error_from_current_exception() {
    try {
        throw;
    } catch (const ForcedUnwind&) {
        throw;
    } catch (const Error&) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "error return without exception set");
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
    return nullptr;
}

std::string repr_text(PyObject* object) {
    Ref text = Ref::steal(PyObject_Repr(object));
    Py_ssize_t size = 0;
    const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "<unrepresentable object>";
    }
    return std::string(utf8, static_cast<std::size_t>(size));
}

// Consumes the pending error, leaving none set. A ValueError('x') without a traceback gives a text
// ending in "value: ValueError('x'), traceback: None }".
std::string take_error_description() {
    auto [t, v, tb] = FetchedError::take();
    // Falls back to the traceback attached to the exception instance, which is null when it has
    // none.
    if (v && !tb) {
        tb = Ref::steal(PyException_GetTraceback(v.get()));
    }
    std::string out = "PyErr { type: ";
    out += t ? repr_text(t.get()) : "None";
    out += ", value: ";
    out += v ? repr_text(v.get()) : "None";
    out += ", traceback: ";
    out += tb ? "Some(" + repr_text(tb.get()) + ")" : std::string("None");
    out += " }";
    return out;
}

}  // namespace ze_zidev_ivo::python::py
