// Argument parsing and typed extraction. A binding gets a py::Args parsed from its text signature
// and reads argument i with a typed getter (a.str(0), a.u32(1), a.enum_code(2, EEG_SIGNAL_GAIN)),
// which raises TypeError/OverflowError naming the argument. Getters throw py::Error.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "python/py/signature.hpp"

namespace ze_zidev_ivo::python::py {

class Class;

// Extractors on one object; `name` is the argument named in the error.
// A str (or subclass) as UTF-8, refused whole (ValueError naming the argument) when it holds a NUL:
// the one to use for every text argument (ids, UUIDs, serial numbers, names, passwords).
std::string_view extract_str(PyObject* object, std::string_view name);
// The same with embedded NULs kept, for a parser that judges every character itself and refuses
// a NUL with its own error (an IP address).
std::string_view extract_str_keep_nul(PyObject* object, std::string_view name);
std::span<const std::uint8_t> extract_bytes(PyObject* object, std::string_view name);  // bytes or subclass
bool extract_bool(PyObject* object, std::string_view name);                      // True/False only
std::uint64_t extract_u64(PyObject* object, std::string_view name);              // index protocol
std::uint32_t extract_u32(PyObject* object, std::string_view name);
std::uint16_t extract_u16(PyObject* object, std::string_view name);
std::uint8_t extract_u8(PyObject* object, std::string_view name);
std::int64_t extract_i64(PyObject* object, std::string_view name);
double extract_f64(PyObject* object, std::string_view name);                     // float protocol
std::vector<double> extract_f64_seq(PyObject* object, std::string_view name);    // any sequence but str
std::uint8_t extract_enum_code(PyObject* object, Class& enum_class, std::string_view name);

// A type's name as Python shows it ("int", "EegSignalGain"), and that of an object's type.
std::string_view bare_type_name(PyTypeObject* type);
inline std::string_view type_name(PyObject* object) { return bare_type_name(Py_TYPE(object)); }

class Args {
public:
    Args(const Signature& sig, const std::array<PyObject*, MAX_PARAMS>& values) : sig_(sig), values_(values) {}

    // Borrowed; nullptr for an absent optional argument.
    PyObject* operator[](std::size_t i) const { return values_[i]; }
    // An optional argument that is absent or None.
    bool is_none(std::size_t i) const { return values_[i] == nullptr || values_[i] == Py_None; }
    std::string_view name(std::size_t i) const { return sig_.params[i]; }

    std::string_view str(std::size_t i) const { return extract_str(values_[i], name(i)); }
    std::string_view str_keep_nul(std::size_t i) const { return extract_str_keep_nul(values_[i], name(i)); }
    std::optional<std::string_view> optional_str(std::size_t i) const {
        if (is_none(i)) {
            return std::nullopt;
        }
        return str(i);
    }
    std::span<const std::uint8_t> bytes(std::size_t i) const { return extract_bytes(values_[i], name(i)); }
    bool boolean(std::size_t i) const { return extract_bool(values_[i], name(i)); }
    std::uint64_t u64(std::size_t i) const { return extract_u64(values_[i], name(i)); }
    std::uint32_t u32(std::size_t i) const { return extract_u32(values_[i], name(i)); }
    std::uint16_t u16(std::size_t i) const { return extract_u16(values_[i], name(i)); }
    std::uint8_t u8(std::size_t i) const { return extract_u8(values_[i], name(i)); }
    std::int64_t i64(std::size_t i) const { return extract_i64(values_[i], name(i)); }
    double f64(std::size_t i) const { return extract_f64(values_[i], name(i)); }
    std::vector<double> f64_seq(std::size_t i) const { return extract_f64_seq(values_[i], name(i)); }
    std::uint8_t enum_code(std::size_t i, Class& enum_class) const {
        return extract_enum_code(values_[i], enum_class, name(i));
    }

private:
    const Signature& sig_;
    std::array<PyObject*, MAX_PARAMS> values_;
};

// `owner` is the class name for methods and constructors (error texts only), empty for functions.
Args parse_fastcall(const Signature& sig, std::string_view owner, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames);
Args parse_tuple(const Signature& sig, std::string_view owner, PyObject* args, PyObject* kwargs);

}  // namespace ze_zidev_ivo::python::py
