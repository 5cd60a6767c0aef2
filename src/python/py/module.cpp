/*
 * Builds modules by funnelling classes, functions and submodules through add(), which keeps
 * __all__ in step with the attributes. Failures below init_module travel as exceptions, and it
 * turns them into the null result that the import expects.
 */
#include "python/py/module.hpp"

#include "python/py/error.hpp"

namespace ze_zidev_ivo::python::py {

void Entry::add_to(PyObject* module) const {
    if (class_ != nullptr) {
        PyTypeObject* type = class_->get();
        if (type == nullptr) {
            raise_current();
        }
        add(module, class_->name(), reinterpret_cast<PyObject*>(type));
        return;
    }
    Ref module_name = check(PyModule_GetNameObject(module));
    // The module is passed as self to the function, and its name becomes the function's
    // __module__.
    Ref function = check(PyCFunction_NewEx(function_, module, module_name.get()));
    add(module, function_->ml_name, function.get());
}

void add(PyObject* module, const char* name, PyObject* value) {
    PyObject* dict = PyModule_GetDict(module);  // borrowed
    PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
    Ref created;
    if (all == nullptr) {
        created = check(PyList_New(0));
        check_status(PyDict_SetItemString(dict, "__all__", created.get()));
        // The module's dict now shares ownership of the list, so it outlives created.
        all = created.get();
    }
    Ref key = check(PyUnicode_FromString(name));
    // Names are not checked for duplicates: adding one twice lists it twice, and the later value
    // replaces the earlier.
    check_status(PyList_Append(all, key.get()));
    check_status(PyObject_SetAttr(module, key.get(), value));
}

void fill(PyObject* module, std::span<const Entry> entries) {
    for (const Entry& entry : entries) {
        entry.add_to(module);
    }
}

void add_submodule(PyObject* parent, const char* name, void (*fill_module)(PyObject* module)) {
    Ref module = check(PyModule_New(name));
    // Filled before it is attached, so a throwing fill_module leaves the parent untouched.
    fill_module(module.get());
    add(parent, name, module.get());
}

PyObject* init_module(PyModuleDef& def, void (*body)(PyObject* module)) {
    Ref module = Ref::steal(PyModule_Create(&def));
    if (!module) {
        return nullptr;
    }
    try {
        body(module.get());
    } catch (...) {
        // Rethrows a ForcedUnwind, so this catch-all does not swallow it; on either path the Ref
        // drops the partly filled module.
        return set_error_from_current_exception();
    }
    return module.release();
}

}  // namespace ze_zidev_ivo::python::py
