// Modules. A module is filled from one table of entries, in order; each entry adds one attribute
// and appends its name to __all__:
//   const py::Entry ENTRIES[] = {NOISE_TYPES /* py::Class */, GET_BYTES /* PyMethodDef */};
//   py::fill(module, ENTRIES);
#pragma once

#include <Python.h>

#include <span>

#include "python/py/class.hpp"
#include "python/py/ref.hpp"

namespace ze_zidev_ivo::python::py {

class Entry {
public:
    Entry(Class& cls) : class_(&cls) {}                  // NOLINT: implicit, so tables read as lists
    Entry(PyMethodDef& function) : function_(&function) {}  // NOLINT
    // Adds the class (created now if it does not exist yet) or the function; throws py::Error.
    void add_to(PyObject* module) const;

private:
    Class* class_ = nullptr;
    PyMethodDef* function_ = nullptr;
};

// Sets module.name = value and appends name to module.__all__ (created on the first add).
void add(PyObject* module, const char* name, PyObject* value);

void fill(PyObject* module, std::span<const Entry> entries);

// A module object named `name`, filled by `fill_module`, that is only an attribute of `parent`
// (not entered in sys.modules, so importing its dotted name fails).
void add_submodule(PyObject* parent, const char* name, void (*fill_module)(PyObject* module));

// The body of PyInit_<name>: creates the module from `def` and runs `body`; a C++ or Python
// failure of the body becomes the import's exception.
PyObject* init_module(PyModuleDef& def, void (*body)(PyObject* module));

}  // namespace ze_zidev_ivo::python::py
