/*
 * Views a suitable buffer in place and otherwise copies the argument into a vector, so values_
 * points either at the exporter's memory or at converted_. has_view_ records which, and tells
 * detach() and the destructor whether a buffer is still to be released.
 */
#include "python/py/float_seq.hpp"

#include <bit>
#include <cstdint>

#include "python/py/args.hpp"
#include "python/py/ref.hpp"

namespace ze_zidev_ivo::python::py {
namespace {

bool is_native_double_format(const char* format) {
    if (format == nullptr) {
        return false;
    }
    const std::string_view f(format);
    constexpr bool little = std::endian::native == std::endian::little;
    // On a little-endian machine "<d" passes and ">d" does not, since its bytes would need
    // swapping.
    return f == "d" || f == "@d" || f == "=d" || f == (little ? "<d" : ">d");
}

}  // namespace

FloatSeq::FloatSeq(PyObject* object, std::string_view name) {
    if (PyObject_CheckBuffer(object) && !PyBytes_Check(object) && !PyByteArray_Check(object)) {
        if (PyObject_GetBuffer(object, &view_, PyBUF_FORMAT | PyBUF_STRIDES) == 0) {
            // The stride matters only from two elements on: a[::2] of a float64 array has stride
            // 16, not 8, and is converted instead.
            const bool direct = view_.ndim == 1 && view_.itemsize == sizeof(double) &&
                                is_native_double_format(view_.format) &&
                                (view_.shape[0] <= 1 || view_.strides[0] == sizeof(double)) &&
                                reinterpret_cast<std::uintptr_t>(view_.buf) % alignof(double) == 0;
            if (direct) {
                has_view_ = true;
                values_ = {static_cast<const double*>(view_.buf), static_cast<std::size_t>(view_.shape[0])};
                return;
            }
            PyBuffer_Release(&view_);
        } else {
            // A refused buffer request is not final: the object may still convert as a sequence,
            // which must start with no error pending.
            PyErr_Clear();
        }
    }
    converted_ = extract_f64_seq(object, name);
    values_ = converted_;
}

void FloatSeq::detach() {
    if (!has_view_) {
        return;
    }
    // Copy before releasing: values_ still points into the buffer here.
    converted_.assign(values_.begin(), values_.end());
    values_ = converted_;
    PyBuffer_Release(&view_);
    has_view_ = false;
}

FloatSeq::~FloatSeq() {
    if (has_view_ && detail::may_release()) {
        PyBuffer_Release(&view_);
    }
}

}  // namespace ze_zidev_ivo::python::py
