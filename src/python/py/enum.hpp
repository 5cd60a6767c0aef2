// Enumeration classes: an instance wraps one code byte. Define the members once and make the class:
//   constexpr py::EnumMember M[] = {{"FIFTY", 0}, {"SIXTY", 1}};
//   constexpr py::EnumDef NOISE_TYPES_DEF{"NoiseTypes", M};
//   py::Class NOISE_TYPES{py::enum_spec<NOISE_TYPES_DEF>()};
// Arguments are read with Args::enum_code(i, NOISE_TYPES) (instances of that class only).
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>

#include "python/py/class.hpp"
#include "python/py/error.hpp"

namespace ze_zidev_ivo::python::py {

struct EnumObject {
    PyObject_HEAD
    std::uint8_t code;
};

struct EnumMember {
    const char* name;
    std::uint8_t code;
};

struct EnumDef {
    const char* name;
    std::span<const EnumMember> members;  // declaration order
};

// A new instance of an enumeration class holding `code`.
Ref new_enum(PyTypeObject* type, std::uint8_t code);

namespace detail {

PyObject* enum_repr(const EnumDef& def, PyObject* self) noexcept;
PyObject* enum_int(PyObject* self) noexcept;
PyObject* enum_richcompare(PyObject* self, PyObject* other, int op) noexcept;
void enum_add_members(const EnumDef& def, PyTypeObject* type);

template <const EnumDef& D>
PyObject* repr(PyObject* self) noexcept {
    return enum_repr(D, self);
}

template <const EnumDef& D>
void init(PyTypeObject* type) {
    enum_add_members(D, type);
}

template <const EnumDef& D>
inline const PyType_Slot ENUM_SLOTS[] = {
    {Py_tp_repr, reinterpret_cast<void*>(&repr<D>)},
    {Py_nb_int, reinterpret_cast<void*>(&enum_int)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&enum_richcompare)},
};

}  // namespace detail

// The class of an enumeration: int(), repr(), == and != against members and ints 0..255,
// unhashable, one class attribute per member created with the class.
template <const EnumDef& D>
ClassSpec enum_spec(Constructor constructor = {}) {
    return ClassSpec{
        .name = D.name,
        .basicsize = sizeof(EnumObject),
        .constructor = constructor,
        .slots = detail::ENUM_SLOTS<D>,
        .init = &detail::init<D>,
    };
}

}  // namespace ze_zidev_ivo::python::py
