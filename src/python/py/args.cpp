/*
 * Turns the raw arguments of a Python call into typed C++ values. parse_fastcall and parse_tuple
 * reduce the two calling conventions to one shape for bind, which puts each value in the slot of
 * its parameter. The extractors then convert one object at a time and name the argument in their
 * errors. All of it needs the GIL, and failures leave as C++ exceptions. Bound values and returned
 * views are borrowed from the caller's objects, so they must not outlive the call.
 */
#include "python/py/args.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "python/py/class.hpp"
#include "python/py/enum.hpp"
#include "python/py/error.hpp"

namespace ze_zidev_ivo::python::py {
namespace {

// An empty signature name stands for a constructor: owner "Foo" then gives "Foo.__new__()", while
// a plain function f gives "f()".
std::string function_label(const Signature& sig, std::string_view owner) {
    std::string_view name = sig.name.empty() ? std::string_view("__new__") : sig.name;
    if (owner.empty()) {
        return fmt::format("{}()", name);
    }
    return fmt::format("{}.{}()", owner, name);
}

[[noreturn]] void raise_not_convertible(PyObject* object, std::string_view target, std::string_view name) {
    raise_argument_error(PyExc_TypeError, name,
                         fmt::format("'{}' object cannot be converted to '{}'", type_name(object), target));
}

// One name gives 'a', two give 'a' and 'b', three give 'a', 'b', and 'c': the comma before "and"
// appears only from three names up.
std::string quoted_list(const std::vector<std::string_view>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) {
            out += names.size() > 2 ? ", " : " ";
            if (i + 1 == names.size()) {
                out += "and ";
            }
        }
        out += fmt::format("'{}'", names[i]);
    }
    return out;
}

// Positional values first, then keywords given as (name object, value) pairs.
template <typename KeywordAt>
Args bind(const Signature& sig, std::string_view owner, PyObject* const* positional, Py_ssize_t npositional,
          Py_ssize_t nkeywords, KeywordAt keyword_at) {
    // A null slot means "not given". The duplicate and missing checks below depend on it, and so
    // do the getters for optional arguments.
    std::array<PyObject*, MAX_PARAMS> values{};
    // Refused before the copy, so that no index below reaches past the declared parameters.
    if (static_cast<std::size_t>(npositional) > sig.count) {
        raise(PyExc_TypeError,
              fmt::format("{} takes {} positional argument{} but {} {} given", function_label(sig, owner), sig.count,
                          sig.count == 1 ? "" : "s", npositional, npositional == 1 ? "was" : "were"));
    }
    for (Py_ssize_t i = 0; i < npositional; ++i) {
        values[static_cast<std::size_t>(i)] = positional[i];
    }
    for (Py_ssize_t k = 0; k < nkeywords; ++k) {
        auto [key, value] = keyword_at(k);
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &size) : nullptr;
        if (utf8 == nullptr) {
            // A key that cannot be encoded as UTF-8 leaves its own error pending; it is dropped in
            // favour of the TypeError.
            PyErr_Clear();
            raise(PyExc_TypeError, fmt::format("{} keywords must be strings", function_label(sig, owner)));
        }
        const std::string_view keyword(utf8, static_cast<std::size_t>(size));
        std::size_t index = 0;
        while (index < sig.count && sig.params[index] != keyword) {
            ++index;
        }
        if (index == sig.count) {
            raise(PyExc_TypeError,
                  fmt::format("{} got an unexpected keyword argument '{}'", function_label(sig, owner), keyword));
        }
        // The slot may have been filled by a positional value: for f(a), the call f(1, a=2) ends
        // here.
        if (values[index] != nullptr) {
            raise(PyExc_TypeError,
                  fmt::format("{} got multiple values for argument '{}'", function_label(sig, owner), keyword));
        }
        values[index] = value;
    }
    std::vector<std::string_view> missing;
    // Required parameters are the first ones of the signature, so only that prefix is checked. All
    // the gaps are collected first, to be named in a single error.
    for (std::size_t i = 0; i < sig.required; ++i) {
        if (values[i] == nullptr) {
            missing.push_back(sig.params[i]);
        }
    }
    if (!missing.empty()) {
        raise(PyExc_TypeError, fmt::format("{} missing {} required positional argument{}: {}",
                                           function_label(sig, owner), missing.size(), missing.size() == 1 ? "" : "s",
                                           quoted_list(missing)));
    }
    return Args(sig, values);
}

// Index protocol, then the value as a Python int (new reference).
Ref index_of(PyObject* object, std::string_view name) {
    // Takes ints and objects with __index__; a float such as 3.0 is refused, not truncated.
    Ref index = Ref::steal(PyNumber_Index(object));
    if (!index) {
        rename_pending_error(name);
    }
    return index;
}

[[noreturn]] void raise_out_of_range(std::string_view name) {
    raise_argument_error(PyExc_OverflowError, name, "out of range integral type conversion attempted");
}

// The elements are copied byte for byte, so only 8-byte doubles in the machine's own byte order
// qualify. A little-endian host takes "<d" and turns down ">d".
bool is_native_double(const Py_buffer& view) {
    if (view.itemsize != sizeof(double) || view.format == nullptr) {
        return false;
    }
    const std::string_view format(view.format);
    if (format == "d" || format == "@d" || format == "=d") {
        return true;
    }
    constexpr bool little = std::endian::native == std::endian::little;
    return format == (little ? "<d" : ">d");
}

// Buffer of doubles (numpy float64 arrays, array('d')): no per-element Python call.
std::optional<std::vector<double>> doubles_from_buffer(PyObject* object) {
    // bytes and bytearray hold single bytes, not doubles. They are left to the sequence path,
    // where b"\x01\x02" becomes 1.0 and 2.0.
    if (!PyObject_CheckBuffer(object) || PyBytes_Check(object) || PyByteArray_Check(object)) {
        return std::nullopt;
    }
    Py_buffer view;
    // Asking for strides admits non-contiguous arrays, and not asking for write access admits
    // read-only ones. A refusal is no error here: the caller falls back to the sequence path.
    if (PyObject_GetBuffer(object, &view, PyBUF_FORMAT | PyBUF_STRIDES) < 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    std::optional<std::vector<double>> out;
    // Other shapes and element types, such as a float32 array, leave the result empty and are read
    // item by item instead.
    if (view.ndim == 1 && is_native_double(view)) {
        const Py_ssize_t n = view.shape[0];
        const Py_ssize_t stride = view.strides[0];
        out.emplace(static_cast<std::size_t>(n));
        const char* p = static_cast<const char*>(view.buf);
        for (Py_ssize_t i = 0; i < n; ++i) {
            // The stride is in bytes and may be negative or larger than an element: for every
            // second double it is 16, so element 3 lies at offset 48. memcpy also copes with
            // unaligned data.
            std::memcpy(&(*out)[static_cast<std::size_t>(i)], p + i * stride, sizeof(double));
        }
    }
    PyBuffer_Release(&view);
    return out;
}

}  // namespace

// "numpy.ndarray" gives "ndarray". The result points into the type's own name and lives no longer
// than that.
std::string_view bare_type_name(PyTypeObject* type) {
    std::string_view name = type->tp_name;
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

// The view points at the UTF-8 form cached inside the str object, so it is valid only while that
// object lives. Text with lone surrogates has no UTF-8 form and raises.
std::string_view extract_str_keep_nul(PyObject* object, std::string_view name) {
    if (!PyUnicode_Check(object)) {
        raise_not_convertible(object, "str", name);
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
    if (utf8 == nullptr) {
        rename_pending_error(name);
    }
    return {utf8, static_cast<std::size_t>(size)};
}

std::string_view extract_str(PyObject* object, std::string_view name) {
    const std::string_view text = extract_str_keep_nul(object, name);
    // Any C string made from the text would end early and name something else.
    if (text.find('\0') != std::string_view::npos) {
        raise_argument_error(PyExc_ValueError, name, "embedded null character");
    }
    return text;
}

// The span looks straight into the bytes object without a copy; the caller must keep the object
// alive while using it.
std::span<const std::uint8_t> extract_bytes(PyObject* object, std::string_view name) {
    if (!PyBytes_Check(object)) {
        raise_not_convertible(object, "bytes", name);
    }
    return {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(object)),
            static_cast<std::size_t>(PyBytes_GET_SIZE(object))};
}

// Truthiness is not consulted: 1, 0 and None raise TypeError.
bool extract_bool(PyObject* object, std::string_view name) {
    if (!PyBool_Check(object)) {
        raise_not_convertible(object, "bool", name);
    }
    return object == Py_True;
}

std::uint64_t extract_u64(PyObject* object, std::string_view name) {
    Ref index = index_of(object, name);
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    // The error marker is also the valid value 2^64 - 1, so only a pending Python error tells the
    // two apart.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        rename_pending_error(name);
    }
    return value;
}

namespace {

// Narrow unsigned types go through a machine long, as their range check is the one error text
// for values on either side ("out of range integral type conversion attempted").
std::uint64_t extract_narrow_unsigned(PyObject* object, std::string_view name, std::uint64_t max) {
    Ref index = index_of(object, name);
    const long long value = PyLong_AsLongLong(index.get());
    // A genuine -1 has no error pending and goes on to the range check. A value too big for long
    // long, such as 2^70, fails here with Python's own overflow error.
    if (value == -1 && PyErr_Occurred()) {
        rename_pending_error(name);
    }
    // The sign is tested first, since a negative value cast to unsigned would turn into a huge
    // one. For a u8, 255 passes while 256 and -1 are refused.
    if (value < 0 || static_cast<std::uint64_t>(value) > max) {
        raise_out_of_range(name);
    }
    return static_cast<std::uint64_t>(value);
}

}  // namespace

std::uint32_t extract_u32(PyObject* object, std::string_view name) {
    return static_cast<std::uint32_t>(extract_narrow_unsigned(object, name, std::numeric_limits<std::uint32_t>::max()));
}

std::uint16_t extract_u16(PyObject* object, std::string_view name) {
    return static_cast<std::uint16_t>(extract_narrow_unsigned(object, name, std::numeric_limits<std::uint16_t>::max()));
}

std::uint8_t extract_u8(PyObject* object, std::string_view name) {
    return static_cast<std::uint8_t>(extract_narrow_unsigned(object, name, std::numeric_limits<std::uint8_t>::max()));
}

std::int64_t extract_i64(PyObject* object, std::string_view name) {
    Ref index = index_of(object, name);
    const long long value = PyLong_AsLongLong(index.get());
    if (value == -1 && PyErr_Occurred()) {
        rename_pending_error(name);
    }
    return value;
}

double extract_f64(PyObject* object, std::string_view name) {
    // Exact floats are read directly. Everything else, float subclasses included, goes through the
    // conversion below, which may run Python code.
    if (PyFloat_CheckExact(object)) {
        return PyFloat_AS_DOUBLE(object);
    }
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) {
        rename_pending_error(name);
    }
    return value;
}

// Tries the cheapest route first: a buffer of doubles is copied in bulk, and anything else must be
// a sequence whose items are converted singly. A str is turned away before that, because it would
// otherwise count as a sequence of characters.
std::vector<double> extract_f64_seq(PyObject* object, std::string_view name) {
    if (PyUnicode_Check(object)) {
        raise_argument_error(PyExc_TypeError, name, "Can't extract `str` to `Vec`");
    }
    if (auto doubles = doubles_from_buffer(object)) {
        return std::move(*doubles);
    }
    if (!PySequence_Check(object)) {
        raise_not_convertible(object, "Sequence", name);
    }
    // Lists and tuples are used in place; other sequences are copied into a list once.
    Ref items;
    if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) {
        items = Ref::borrow(object);
    } else {
        // A sequence that cannot be iterated (a numpy 0-d array) is refused like any other type.
        Ref iterator = Ref::steal(PyObject_GetIter(object));
        if (!iterator) {
            // Only a TypeError means "not iterable". Any other exception raised by the object's
            // own __iter__ is passed on unchanged.
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
                raise_current();
            }
            PyErr_Clear();
            raise_not_convertible(object, "Sequence", name);
        }
        items = Ref::steal(PySequence_List(iterator.get()));
        if (!items) {
            rename_pending_error(name);
        }
    }
    std::vector<double> out;
    // Only a size hint, since the list may change length during the loop.
    out.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(items.get())));
    // The size is read again each round: an element's __float__ may shrink a list.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
        // Reading an exact float runs no Python code, so the borrowed item cannot vanish
        // meanwhile.
        if (PyFloat_CheckExact(item)) {
            out.push_back(PyFloat_AS_DOUBLE(item));
            continue;
        }
        // The item's __float__ may remove it from the list; this reference keeps it alive until
        // the conversion ends.
        Ref held = Ref::borrow(item);
        out.push_back(extract_f64(held.get(), name));
    }
    return out;
}

std::uint8_t extract_enum_code(PyObject* object, Class& enum_class, std::string_view name) {
    PyTypeObject* type = enum_class.require();
    // The exact type is required, so ints and members of other enums are refused. The cast below
    // depends on this check.
    if (Py_TYPE(object) != type) {
        raise_not_convertible(object, enum_class.name(), name);
    }
    return reinterpret_cast<EnumObject*>(object)->code;
}

Args parse_fastcall(const Signature& sig, std::string_view owner, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
    // The raw count may carry the vectorcall offset flag in its top bit, which must be masked off
    // before it is used as a number.
    const Py_ssize_t npositional = PyVectorcall_NARGS(nargs);
    const Py_ssize_t nkeywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    return bind(sig, owner, args, npositional, nkeywords, [&](Py_ssize_t k) {
        // Keyword values follow the positional ones in the same array: f(1, b=2) arrives as {1, 2}
        // with the names ("b",), so keyword 0 is at index 1.
        return std::pair<PyObject*, PyObject*>{PyTuple_GET_ITEM(kwnames, k), args[npositional + k]};
    });
}

Args parse_tuple(const Signature& sig, std::string_view owner, PyObject* args, PyObject* kwargs) {
    const Py_ssize_t npositional = args == nullptr ? 0 : PyTuple_GET_SIZE(args);
    PyObject* const* positional = args == nullptr ? nullptr : &PyTuple_GET_ITEM(args, 0);
    // bind asks for keywords by index, which a dict cannot serve, so the pairs are listed first.
    // They are borrowed: kwargs has to stay unchanged while the result is in use.
    std::vector<std::pair<PyObject*, PyObject*>> keywords;
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            keywords.emplace_back(key, value);
        }
    }
    return bind(sig, owner, positional, npositional, static_cast<Py_ssize_t>(keywords.size()),
                [&](Py_ssize_t k) { return keywords[static_cast<std::size_t>(k)]; });
}

}  // namespace ze_zidev_ivo::python::py
