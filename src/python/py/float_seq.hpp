// A samples argument read in place where possible: a contiguous, aligned 1-D buffer of native
// doubles (numpy float64 arrays, array('d'), their memoryviews) is viewed without a copy and held
// until the FloatSeq dies; any other sequence but str is converted once by extract_f64_seq.
// Callers read the values while no Python code runs (or detach() first), so nothing changes them.
#pragma once

#include <Python.h>

#include <span>
#include <string_view>
#include <vector>

namespace ze_zidev_ivo::python::py {

class FloatSeq {
public:
    // Raises TypeError naming `name` like extract_f64_seq; throws py::Error.
    FloatSeq(PyObject* object, std::string_view name);
    ~FloatSeq();
    FloatSeq(const FloatSeq&) = delete;
    FloatSeq& operator=(const FloatSeq&) = delete;

    std::span<const double> values() const noexcept { return values_; }
    // Copies viewed values out and releases the buffer: for callers about to run code (a later
    // argument's __index__ or __float__) that could change the exporter's contents.
    void detach();

private:
    Py_buffer view_{};
    bool has_view_ = false;
    std::vector<double> converted_;
    std::span<const double> values_;
};

}  // namespace ze_zidev_ivo::python::py
