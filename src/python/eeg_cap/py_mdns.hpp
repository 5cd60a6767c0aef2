// eeg_cap functions of mDNS discovery: start_scan and stop_scan.
#pragma once

#include <Python.h>

namespace ze_zidev_ivo::python::eeg_cap {

extern PyMethodDef START_SCAN;
extern PyMethodDef STOP_SCAN;

}  // namespace ze_zidev_ivo::python::eeg_cap
