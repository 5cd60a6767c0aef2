#include "python/py/error.hpp"

#include <exception>
#include <new>

#include <fmt/format.h>

namespace ze_zidev_ivo::python::py {

void raise(PyObject* exception_type, std::string_view message) {
    Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                               "replace"));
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

void rename_pending_error(std::string_view argument) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref t = Ref::steal(type);
    Ref v = Ref::steal(value);
    Ref tb = Ref::steal(traceback);
    if (t && (PyErr_GivenExceptionMatches(t.get(), PyExc_TypeError) ||
              PyErr_GivenExceptionMatches(t.get(), PyExc_OverflowError))) {
        Ref text = Ref::steal(PyObject_Str(v.get()));
        const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
        if (utf8 != nullptr) {
            raise_argument_error(t.get(), argument, utf8);
        }
        PyErr_Clear();
    }
    PyErr_Restore(t.release(), v.release(), tb.release());
    raise_current();
}

void raise_borrow_error(bool exclusive_wanted) {
    raise(PyExc_RuntimeError, exclusive_wanted ? "Already borrowed" : "Already mutably borrowed");
}

PyObject* set_error_from_current_exception() noexcept {
    try {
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

std::string take_error_description() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref t = Ref::steal(type);
    Ref v = Ref::steal(value);
    Ref tb = Ref::steal(traceback);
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
