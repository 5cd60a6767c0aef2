// The signal-processing surface of eeg_cap: the four filter classes and the spectrum, bank and
// downsampling functions.
#pragma once

#include <Python.h>

#include "python/py/class.hpp"

namespace ze_zidev_ivo::python::eeg_cap {

extern py::Class LOW_PASS_FILTER;
extern py::Class HIGH_PASS_FILTER;
extern py::Class BAND_PASS_FILTER;
extern py::Class BAND_STOP_FILTER;

extern PyMethodDef CALCULATE_FFT_DATA;
extern PyMethodDef APPLY_IMPENDANCE_FILTER;
extern PyMethodDef APPLY_DOWNSAMPLING;
extern PyMethodDef SET_ENV_NOISE_FILTER_CFG;
extern PyMethodDef REMOVE_ENV_NOISE;

}  // namespace ze_zidev_ivo::python::eeg_cap
