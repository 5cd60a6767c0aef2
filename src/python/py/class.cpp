/*
 * Builds Python heap types from ClassSpecs on first use and caches each one in type_. get()
 * assembles the slot table, has PyType_FromSpec create the type, runs the spec's init on it and
 * only then publishes it; a failure comes back as nullptr with a Python error set. require() wraps
 * get() for callers that work with py::Error.
 */
#include "python/py/class.hpp"

#include <vector>

#include <fmt/format.h>

#include "python/py/args.hpp"


namespace ze_zidev_ivo::python::py {
namespace {

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, fmt::format("No constructor defined for {}", bare_type_name(type)).c_str());
    return nullptr;
}

// An instance of a heap type owns a reference to its type, so that reference is dropped last,
// after tp_free is done with the memory.
void plain_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

}  // namespace

PyTypeObject* Class::get() {
    if (type_ != nullptr) {
        return type_;
    }
    try {
        // PyType_FromSpec keeps the name pointer as tp_name: it must live as long as the type.
        const auto* qualified = new std::string(fmt::format("builtins.{}", spec_.name));
        // Declared outside the branch because the Py_tp_doc slot points into it until
        // PyType_FromSpec has run.
        std::string doc;
        std::vector<PyType_Slot> slots(spec_.slots.begin(), spec_.slots.end());
        // Without a tp_new of its own the type would inherit object's and become callable.
        slots.push_back({Py_tp_new, reinterpret_cast<void*>(spec_.constructor.function != nullptr
                                                                 ? spec_.constructor.function
                                                                 : &no_constructor)});
        slots.push_back({Py_tp_dealloc,
                         reinterpret_cast<void*>(spec_.dealloc != nullptr ? spec_.dealloc : &plain_dealloc)});
        // Name Foo with signature (a, b) gives "Foo(a, b)" and the "--" line, from which CPython
        // derives __text_signature__.
        if (spec_.constructor.signature != nullptr) {
            // The type copies the doc text.
            doc = fmt::format("{}{}\n--\n\n", spec_.name, spec_.constructor.signature);
            slots.push_back({Py_tp_doc, doc.data()});
        }
        if (spec_.methods != nullptr) {
            slots.push_back({Py_tp_methods, spec_.methods});
        }
        if (spec_.getters != nullptr) {
            slots.push_back({Py_tp_getset, spec_.getters});
        }
        slots.push_back({0, nullptr});
        PyType_Spec spec{qualified->c_str(), static_cast<int>(spec_.basicsize), 0, Py_TPFLAGS_DEFAULT, slots.data()};
        Ref type = check(PyType_FromSpec(&spec));
        // Runs before type_ is set, so when init throws nothing is cached and the next call builds
        // again.
        if (spec_.init != nullptr) {
            spec_.init(reinterpret_cast<PyTypeObject*>(type.get()));
        }
        // Building can run Python code (a collection) and so let another thread build the class
        // too: the first one built stays the only one.
        if (type_ == nullptr) {
            type_ = reinterpret_cast<PyTypeObject*>(type.release());
        }
        return type_;
    } catch (...) {
        return reinterpret_cast<PyTypeObject*>(set_error_from_current_exception());
    }
}

PyTypeObject* Class::require() {
    PyTypeObject* type = get();
    if (type == nullptr) {
        // Printing also clears the pending error, which makes room for the RuntimeError.
        PyErr_Print();
        raise(PyExc_RuntimeError, fmt::format("failed to create type object for {}", spec_.name));
    }
    return type;
}

void raise_parent_object(PyObject* self) {
    raise(PyExc_RuntimeError, base::parent_process_text(type_name(self)));
}

}  // namespace ze_zidev_ivo::python::py
