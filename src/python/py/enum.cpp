/*
 * Shared behaviour of the enumeration classes. enum_add_members runs while a class is built and
 * stores one instance per table row as a class attribute; repr, int and comparison then work from
 * the code byte, so separate instances with the same code are equal.
 */
#include "python/py/enum.hpp"

#include <fmt/format.h>

namespace ze_zidev_ivo::python::py {

Ref new_enum(PyTypeObject* type, std::uint8_t code) {
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) {
        raise_current();
    }
    reinterpret_cast<EnumObject*>(self.get())->code = code;
    return self;
}

namespace detail {

PyObject* enum_repr(const EnumDef& def, PyObject* self) {
    const std::uint8_t code = reinterpret_cast<EnumObject*>(self)->code;
    // When two rows share a code the first one names it. A code without a row prints as a number,
    // such as Name(7).
    for (const EnumMember& member : def.members) {
        if (member.code == code) {
            return PyUnicode_FromFormat("%s.%s", def.name, member.name);
        }
    }
    return PyUnicode_FromFormat("%s(%d)", def.name, static_cast<int>(code));
}

PyObject* enum_int(PyObject* self) {
    return PyLong_FromLong(reinterpret_cast<EnumObject*>(self)->code);
}

// Equality only, against the same class or an int 0..255; everything else is NotImplemented
// (so ordering raises TypeError and == with anything else is False). Never raises.
PyObject* enum_richcompare(PyObject* self, PyObject* other, int op) {
    if (op != Py_EQ && op != Py_NE) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    const long code = reinterpret_cast<EnumObject*>(self)->code;
    long other_code = -1;
    if (Py_TYPE(other) == Py_TYPE(self)) {
        other_code = reinterpret_cast<EnumObject*>(other)->code;
    } else {
        // Takes ints, bools and objects with __index__. The enumeration slots define int() but no
        // __index__, so a member of another enumeration class ends up as NotImplemented.
        PyObject* index = PyNumber_Index(other);
        if (index == nullptr) {
            PyErr_Clear();
            Py_RETURN_NOTIMPLEMENTED;
        }
        int overflow = 0;
        other_code = PyLong_AsLongAndOverflow(index, &overflow);
        Py_DECREF(index);
        if (overflow != 0 || other_code < 0 || other_code > 255) {
            PyErr_Clear();
            Py_RETURN_NOTIMPLEMENTED;
        }
    }
    // Codes 3 and 5 under != compare false with false, giving True; 3 and 3 under != compare true
    // with false, giving False.
    return PyBool_FromLong((code == other_code) == (op == Py_EQ));
}

void enum_add_members(const EnumDef& def, PyTypeObject* type) {
    for (const EnumMember& member : def.members) {
        Ref instance = new_enum(type, member.code);
        check_status(PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), member.name, instance.get()));
    }
}

}  // namespace detail
}  // namespace ze_zidev_ivo::python::py
