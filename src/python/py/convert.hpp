// New Python objects from C++ values; each throws py::Error when the interpreter cannot make one.
#pragma once

#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "python/py/ref.hpp"

namespace ze_zidev_ivo::python::py {

Ref none();
Ref new_bool(bool value);
Ref new_int(long long value);
Ref new_uint(unsigned long long value);
Ref new_float(double value);
Ref new_str(std::string_view utf8);  // invalid UTF-8 raises UnicodeDecodeError
Ref new_bytes(std::span<const std::uint8_t> bytes);
Ref new_float_list(std::span<const double> values);
Ref new_tuple(std::initializer_list<Ref> items);  // takes its own references to the items

// Calls `callable` with positional arguments only; returns the result (throws py::Error).
Ref call(PyObject* callable, std::initializer_list<PyObject*> args);

}  // namespace ze_zidev_ivo::python::py
