/*
 * Offers signal filters, a spectrum and downsampling to Python. The filter classes each box a
 * filter whose state carries over between filter() calls, while the impedance and noise functions
 * work on process-wide banks addressed by channel. Samples enter through py::FloatSeq, which may
 * view the caller's buffer, so they are copied or detached where converting a later argument could
 * run Python code. Errors reported by the core are turned into Python exceptions here.
 */
#include "python/eeg_cap/py_filters.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <vector>

#include "data_handler/fft.hpp"
#include "data_handler/filter.hpp"
#include "data_handler/filter_kv.hpp"
#include "python/py/convert.hpp"
#include "python/py/float_seq.hpp"
#include "python/py/function.hpp"
#include "python/py_enums.hpp"

namespace ze_zidev_ivo::python::eeg_cap {
namespace {

namespace dh = data_handler;

// Does not return, so the callers need no branch after it. The message gives the number of
// channels first and the refused index second.
[[noreturn]] void raise_channel_error(std::size_t channel) {
    py::raise(PyExc_IndexError,
              fmt::format("index out of bounds: the len is {} but the index is {}", dh::FILTER_CHANNELS,
                          channel));
}

// ---- filter classes: the design lives in the object, filter() advances it.

template <typename F>
using StepFn = double (*)(F&, double);

// Converts iter completely, then runs it through the filter held by self. The object is borrowed
// exclusively for the whole call, conversion included (a __float__ may call back into it).
template <typename F, StepFn<F> Step>
py::Ref filter_method(PyObject* self, const py::Args& a) {
    py::Boxed<F>& box = py::unbox_object<F>(self);
    // The borrow has to be taken before the conversion in the next statement. Otherwise a
    // __float__ that calls filter() on the same object could advance the state in between. The
    // guard ends with the scope, also when an exception leaves it.
    py::Exclusive use(box.borrow);
    const py::FloatSeq data(a[0], a.name(0));
    const std::span<const double> x = data.values();
    // The list gets its full length at once with NULL items, which its deallocation accepts if a
    // step below fails.
    py::Ref list = py::check(PyList_New(static_cast<Py_ssize_t>(x.size())));
    // Each output becomes a float object at once: the allocations overlap the recursion, whose
    // speed is set by its latency. The state is stored back only at the end, so a failed call
    // leaves it as it was.
    F state = box.value;
    // Samples must go through in order, as each step works on the state left by the one before.
    // Since that state is kept, filtering 1, 2 and then 3 in two calls gives the same outputs as
    // 1, 2, 3 in one.
    for (std::size_t i = 0; i < x.size(); ++i) {
        // A null result means the allocation failed with a Python exception already set, which
        // raise_current passes on.
        PyObject* item = PyFloat_FromDouble(Step(state, x[i]));
        if (item == nullptr) {
            py::raise_current();
        }
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    // Reached only when every sample has gone through; an empty input stores the state back
    // unchanged.
    box.value = state;
    return list;
}

// Takes the shared side of the borrow that filter_method holds exclusively. It reads the boxed
// value, so Python sees a field as the last completed filter() call left it.
template <typename F, double F::*Field>
py::Ref field_getter(PyObject* self) {
    py::Boxed<F>& box = py::unbox_object<F>(self);
    py::Shared use(box.borrow);
    return py::new_float(box.value.*Field);
}

// A band filter from its design, or ValueError for a band the core refuses.
template <typename F>
py::Ref new_band_filter(PyTypeObject* type, base::Result<F, dh::BandOrderError> design) {
    // The design is tested before value() is read, and the object is created only for an accepted
    // band, so a refused one leaves nothing behind.
    if (!design.ok()) {
        py::raise(PyExc_ValueError, dh::BandOrderError::MESSAGE);
    }
    return py::new_boxed<F>(type, design.value());
}

// Each argument has its own statement, so they are converted in signature order and the first bad
// one raises. The design comes back as a plain filter, with no error to test, unlike those of the
// band filters.
py::Ref low_pass_new(PyTypeObject* type, const py::Args& a) {
    const double fs = a.f64(0);
    const double fl = a.f64(1);
    return py::new_boxed<dh::LowPassFilter>(type, dh::low_pass_design(fs, fl));
}

py::Ref high_pass_new(PyTypeObject* type, const py::Args& a) {
    const double fs = a.f64(0);
    const double fu = a.f64(1);
    return py::new_boxed<dh::HighPassFilter>(type, dh::high_pass_design(fs, fu));
}

// The band designs return a Result, so both band constructors go through new_band_filter.
py::Ref band_pass_new(PyTypeObject* type, const py::Args& a) {
    const double fs = a.f64(0);
    const double fl = a.f64(1);
    const double fu = a.f64(2);
    return new_band_filter(type, dh::band_pass_design(fs, fl, fu));
}

py::Ref band_stop_new(PyTypeObject* type, const py::Args& a) {
    const double fs = a.f64(0);
    const double fl = a.f64(1);
    const double fu = a.f64(2);
    return new_band_filter(type, dh::band_stop_design(fs, fl, fu));
}

using dh::BandPassFilter;
using dh::BandStopFilter;
using dh::HighPassFilter;
using dh::LowPassFilter;

// The empty entry ends each method table. filter_method accepts only a step that takes a reference
// to its own filter type, which ties each class to a matching step at compile time.
PyMethodDef LOW_PASS_METHODS[] = {
    py::method<"filter($self, iter)", filter_method<LowPassFilter, dh::low_pass_step>>(), {}};
PyMethodDef HIGH_PASS_METHODS[] = {
    py::method<"filter($self, iter)", filter_method<HighPassFilter, dh::high_pass_step>>(), {}};
PyMethodDef BAND_PASS_METHODS[] = {
    py::method<"filter($self, iter)", filter_method<BandPassFilter, dh::band_pass_step>>(), {}};
PyMethodDef BAND_STOP_METHODS[] = {
    py::method<"filter($self, iter)", filter_method<BandStopFilter, dh::band_stop_step>>(), {}};

// #f turns the member's name into the Python attribute name, so the two cannot drift apart:
// ZE_FIELD(LowPassFilter, d1) gives a getter named "d1". Members have to be double, as
// field_getter takes a double F::*.
#define ZE_FIELD(T, f) py::getter<field_getter<T, &T::f>>(#f)

PyGetSetDef LOW_PASS_GETTERS[] = {
    ZE_FIELD(LowPassFilter, a),  ZE_FIELD(LowPassFilter, d1), ZE_FIELD(LowPassFilter, d2),
    ZE_FIELD(LowPassFilter, w0), ZE_FIELD(LowPassFilter, w1), ZE_FIELD(LowPassFilter, w2),
    {}};
PyGetSetDef HIGH_PASS_GETTERS[] = {
    ZE_FIELD(HighPassFilter, a),  ZE_FIELD(HighPassFilter, d1), ZE_FIELD(HighPassFilter, d2),
    ZE_FIELD(HighPassFilter, w0), ZE_FIELD(HighPassFilter, w1), ZE_FIELD(HighPassFilter, w2),
    {}};
PyGetSetDef BAND_PASS_GETTERS[] = {
    ZE_FIELD(BandPassFilter, a),  ZE_FIELD(BandPassFilter, d1), ZE_FIELD(BandPassFilter, d2),
    ZE_FIELD(BandPassFilter, d3), ZE_FIELD(BandPassFilter, d4), ZE_FIELD(BandPassFilter, w0),
    ZE_FIELD(BandPassFilter, w1), ZE_FIELD(BandPassFilter, w2), ZE_FIELD(BandPassFilter, w3),
    ZE_FIELD(BandPassFilter, w4), {}};
PyGetSetDef BAND_STOP_GETTERS[] = {
    ZE_FIELD(BandStopFilter, a),  ZE_FIELD(BandStopFilter, d1), ZE_FIELD(BandStopFilter, d2),
    ZE_FIELD(BandStopFilter, d3), ZE_FIELD(BandStopFilter, d4), ZE_FIELD(BandStopFilter, w0),
    ZE_FIELD(BandStopFilter, w1), ZE_FIELD(BandStopFilter, w2), ZE_FIELD(BandStopFilter, w3),
    ZE_FIELD(BandStopFilter, w4), ZE_FIELD(BandStopFilter, r),  ZE_FIELD(BandStopFilter, s),
    {}};

#undef ZE_FIELD

// Size and deallocation both come from F, so they cannot disagree. The constructor, methods and
// getters are passed in separately and have to be those written for the same F.
template <typename F>
py::ClassSpec filter_spec(const char* name, py::Constructor constructor, PyMethodDef* methods,
                          PyGetSetDef* getters) {
    return py::ClassSpec{
        .name = name,
        .basicsize = py::boxed_size<F>,
        .dealloc = py::boxed_dealloc<F>,
        .constructor = constructor,
        .methods = methods,
        .getters = getters,
    };
}

// ---- functions over the process-wide banks, spectra and downsampling.

// Whether converting the object may run Python code (which could change a viewed buffer).
bool runs_code_to_convert(PyObject* object) {
    // Only an exact float, an exact int or a bool converts without running Python code. A subclass
    // may define its own __float__ or __index__, so it counts as running code. bool needs its own
    // test because it is a subclass of int and fails the exact check.
    return !PyFloat_CheckExact(object) && !PyLong_CheckExact(object) && !PyBool_Check(object);
}

py::Ref calculate_fft_data(PyObject*, const py::Args& a) {
    py::FloatSeq data(a[0], a.name(0));
    // This has to happen before a.f64(1): an object whose __float__ writes to the sample buffer
    // would otherwise change data while it is viewed. With a plain 250.0 for fs, nothing is
    // detached.
    if (runs_code_to_convert(a[1])) {
        data.detach();
    }
    const double fs = a.f64(1);
    const dh::Spectrum spectrum = dh::calculate_fft_data(data.values(), fs);
    return py::new_tuple({py::new_float_list(spectrum.frequencies), py::new_float_list(spectrum.magnitudes)});
}

// The banks filter in place: a copy of the samples, taken before the channel is converted.
std::vector<double> samples_copy(const py::Args& a) {
    // The vector is filled before data goes out of scope, so it depends on neither the view nor
    // the Python object. Iterators do not convert to double, so the braces select the range
    // constructor and not a list of two elements.
    const py::FloatSeq data(a[0], a.name(0));
    return {data.values().begin(), data.values().end()};
}

py::Ref apply_impendance_filter(PyObject*, const py::Args& a) {
    std::vector<double> data = samples_copy(a);
    const std::uint64_t channel = a.u64(1);
    // The filter overwrites the copy, never the caller's samples. If the channel is refused, the
    // copy is dropped and IndexError is raised.
    if (!dh::apply_impendance_filter(data, channel).ok()) {
        raise_channel_error(channel);
    }
    return py::new_float_list(data);
}

py::Ref apply_downsampling(PyObject*, const py::Args& a) {
    py::FloatSeq data(a[0], a.name(0));
    // Follows the same rule as calculate_fft_data: the samples are detached before window_size is
    // converted if that conversion may run Python code.
    if (runs_code_to_convert(a[1])) {
        data.detach();
    }
    const std::uint64_t window_size = a.u64(1);
    const auto operation = static_cast<dh::DownsamplingOperations>(a.enum_code(2, DOWNSAMPLING_OPERATIONS));
    auto result = dh::apply_downsampling(data.values(), window_size, operation);
    if (!result.ok()) {
        // py::raise does not return, so the cases need no break. A new error value needs a case of
        // its own, or control would go on to result.value() without a result.
        switch (result.error()) {
            case dh::DownsamplingError::ZeroWindow:
                py::raise(PyExc_ZeroDivisionError, "attempt to divide by zero: window_size is 0");
            case dh::DownsamplingError::Unordered:
                py::raise(PyExc_ValueError, "samples cannot be ordered: a window holds NaN");
        }
    }
    return py::new_float_list(result.value());
}

// The setting belongs to the process and not to an object, so it applies to whichever caller uses
// remove_env_noise afterwards.
py::Ref set_env_noise_filter_cfg(PyObject*, const py::Args& a) {
    const auto noise_type = static_cast<dh::NoiseTypes>(a.enum_code(0, NOISE_TYPES));
    const double fs = a.f64(1);
    dh::set_env_noise_filter_cfg(noise_type, fs);
    return py::none();
}

// The samples are copied before the channel is converted, so a channel object with an __index__ of
// its own cannot alter them.
py::Ref remove_env_noise(PyObject*, const py::Args& a) {
    std::vector<double> data = samples_copy(a);
    const std::uint64_t channel = a.u64(1);
    if (!dh::remove_env_noise(data, channel).ok()) {
        raise_channel_error(channel);
    }
    return py::new_float_list(data);
}

}  // namespace

// The constructor text and the a.f64 indexes have to agree. In the band classes fl is index 1 and
// fu index 2, while in the high-pass class fu is index 1.
py::Class LOW_PASS_FILTER{filter_spec<dh::LowPassFilter>(
    "LowPassFilter", py::constructor<"(fs, fl)", low_pass_new>(), LOW_PASS_METHODS, LOW_PASS_GETTERS)};
py::Class HIGH_PASS_FILTER{filter_spec<dh::HighPassFilter>(
    "HighPassFilter", py::constructor<"(fs, fu)", high_pass_new>(), HIGH_PASS_METHODS, HIGH_PASS_GETTERS)};
py::Class BAND_PASS_FILTER{filter_spec<dh::BandPassFilter>(
    "BandPassFilter", py::constructor<"(fs, fl, fu)", band_pass_new>(), BAND_PASS_METHODS, BAND_PASS_GETTERS)};
py::Class BAND_STOP_FILTER{filter_spec<dh::BandStopFilter>(
    "BandStopFilter", py::constructor<"(fs, fl, fu)", band_stop_new>(), BAND_STOP_METHODS, BAND_STOP_GETTERS)};

PyMethodDef CALCULATE_FFT_DATA = py::function<"calculate_fft_data(data, fs)", calculate_fft_data>();
PyMethodDef APPLY_IMPENDANCE_FILTER =
    py::function<"apply_impendance_filter(data, channel)", apply_impendance_filter>();
// The operation is read as an enumeration code and cast to the core's type, so the codes of the
// Python enumeration have to match that type's values.
PyMethodDef APPLY_DOWNSAMPLING =
    py::function<"apply_downsampling(data, window_size, operation)", apply_downsampling>();
PyMethodDef SET_ENV_NOISE_FILTER_CFG =
    py::function<"set_env_noise_filter_cfg(noise_type, fs)", set_env_noise_filter_cfg>();
PyMethodDef REMOVE_ENV_NOISE = py::function<"remove_env_noise(data, channel)", remove_env_noise>();

}  // namespace ze_zidev_ivo::python::eeg_cap
