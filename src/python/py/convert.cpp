/*
 * Wraps the C API's object constructors so that each result is an owned Ref. Calls that return a
 * new reference go through check(), while the None, True and False singletons take an extra
 * reference through borrow.
 */
#include "python/py/convert.hpp"

#include <vector>

#include "python/py/error.hpp"

namespace ze_zidev_ivo::python::py {

Ref none() { return Ref::borrow(Py_None); }

Ref new_bool(bool value) { return Ref::borrow(value ? Py_True : Py_False); }

Ref new_int(long long value) { return check(PyLong_FromLongLong(value)); }

Ref new_uint(unsigned long long value) { return check(PyLong_FromUnsignedLongLong(value)); }

Ref new_float(double value) { return check(PyFloat_FromDouble(value)); }

Ref new_str(std::string_view utf8) {
    return check(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
}

Ref new_bytes(std::span<const std::uint8_t> bytes) {
    return check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                           static_cast<Py_ssize_t>(bytes.size())));
}

Ref new_float_list(std::span<const double> values) {
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(values.size())));
    // PyList_SET_ITEM steals the reference, hence release(). If new_float throws midway, the list
    // is freed with its remaining slots still null, which its deallocator accepts.
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_float(values[i]).release());
    }
    return list;
}

Ref new_tuple(std::initializer_list<Ref> items) {
    Ref tuple = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (const Ref& item : items) {
        // The list's items are const, so each is copied and the copy's reference goes to the
        // tuple.
        PyTuple_SET_ITEM(tuple.get(), i++, Ref(item).release());
    }
    return tuple;
}

// The arguments are borrowed: the caller's references must last through the call.
Ref call(PyObject* callable, std::initializer_list<PyObject*> args) {
    std::vector<PyObject*> argv(args);
    return check(PyObject_Vectorcall(callable, argv.data(), argv.size(), nullptr));
}

}  // namespace ze_zidev_ivo::python::py
