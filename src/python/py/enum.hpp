// Enumeration classes: an instance wraps one code byte. The members come from the core's table of
// the enumeration (base/enum_table.hpp), so the codes are written down once:
//   constexpr py::EnumDef NOISE_TYPES_DEF{"NoiseTypes", py::ENUM_MEMBERS<data_handler::NOISE_TYPES_TABLE>};
//   py::Class NOISE_TYPES{py::enum_spec<NOISE_TYPES_DEF>()};
// Where Python's attribute names differ from the core's, a base::EnumName table of the core's
// values with the Python names takes the core table's place.
// Arguments are read with Args::enum_code(i, NOISE_TYPES) (instances of that class only).
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <iterator>
#include <span>

#include "base/enum_table.hpp"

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

// The members of a base::EnumName table, in its order.
template <const auto& TABLE>
inline constexpr auto ENUM_MEMBERS = [] {
    std::array<EnumMember, std::size(TABLE)> members{};
    for (std::size_t i = 0; i < members.size(); ++i) {
        const auto code = base::enum_code(TABLE[i].value);
        if (code > 0xff) {
            throw "an enumeration class holds one code byte";  // fails the constant evaluation
        }
        members[i] = {TABLE[i].name.data(), static_cast<std::uint8_t>(code)};
    }
    return members;
}();

// A new instance of an enumeration class holding `code`.
Ref new_enum(PyTypeObject* type, std::uint8_t code);

namespace detail {

PyObject* enum_repr(const EnumDef& def, PyObject* self);
PyObject* enum_int(PyObject* self);
PyObject* enum_richcompare(PyObject* self, PyObject* other, int op);
void enum_add_members(const EnumDef& def, PyTypeObject* type);

template <const EnumDef& D>
PyObject* repr(PyObject* self) {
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
