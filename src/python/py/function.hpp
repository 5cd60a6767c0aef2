// Functions, methods, constructors and getters, each from its text signature and an implementation
// that returns a new reference (py::Ref) or throws:
//   py::Ref get_bytes(PyObject* module, const py::Args& a);
//   PyMethodDef GET_BYTES = py::function<"get_bytes()", get_bytes>();          // module function
//   PyMethodDef M[] = {py::method<"receive_data($self, data)", receive_data>(), {}};
//   .constructor = py::constructor<"(fs, fl)", low_pass_new>()  (impl: Ref(PyTypeObject*, const Args&))
//   PyGetSetDef G[] = {py::getter<rssi>("rssi"), {}};                         (impl: Ref(PyObject* self))
#pragma once

#include <Python.h>

#include "python/py/args.hpp"
#include "python/py/class.hpp"
#include "python/py/error.hpp"
#include "python/py/signature.hpp"

namespace ze_zidev_ivo::python::py {

using FunctionImpl = Ref (*)(PyObject* self, const Args& args);
using ConstructorImpl = Ref (*)(PyTypeObject* type, const Args& args);
using GetterImpl = Ref (*)(PyObject* self);

namespace detail {

template <Text S, FunctionImpl Impl>
PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    using D = SignatureData<S>;
    return translate([&] {
        const std::string_view owner = D::sig.method ? type_name(self) : std::string_view{};
        const Args parsed = parse_fastcall(D::sig, owner, args, nargs, kwnames);
        return Impl(self, parsed);
    });
}

template <Text S, ConstructorImpl Impl>
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    using D = SignatureData<S>;
    return translate([&] {
        const Args parsed = parse_tuple(D::sig, bare_type_name(type), args, kwargs);
        return Impl(type, parsed);
    });
}

template <GetterImpl Impl>
PyObject* get(PyObject* self, void*) {
    return translate([&] { return Impl(self); });
}

}  // namespace detail

// A module function: "name(a, b=None)". Its __module__ is the name of the module it is added to.
template <Text S, FunctionImpl Impl>
PyMethodDef function() {
    using D = SignatureData<S>;
    static_assert(!D::sig.method && !D::sig.name.empty(), "a function signature is name(params)");
    return {D::name.data(),
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::fastcall<S, Impl>)),
            METH_FASTCALL | METH_KEYWORDS, D::doc.data()};
}

// A method: "name($self, a)".
template <Text S, FunctionImpl Impl>
PyMethodDef method() {
    using D = SignatureData<S>;
    static_assert(D::sig.method && !D::sig.name.empty(), "a method signature is name($self, params)");
    return {D::name.data(),
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::fastcall<S, Impl>)),
            METH_FASTCALL | METH_KEYWORDS, D::doc.data()};
}

// A constructor: "(a, b)"; the class doc becomes "Name(a, b)\n--\n\n".
template <Text S, ConstructorImpl Impl>
Constructor constructor() {
    using D = SignatureData<S>;
    static_assert(D::sig.name.empty() && !D::sig.method, "a constructor signature is (params)");
    return {D::text.data(), &detail::construct<S, Impl>};
}

// A read-only attribute without doc.
template <GetterImpl Impl>
PyGetSetDef getter(const char* name) {
    return {name, &detail::get<Impl>, nullptr, nullptr, nullptr};
}

}  // namespace ze_zidev_ivo::python::py
