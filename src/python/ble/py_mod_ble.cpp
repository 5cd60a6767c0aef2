#include "python/ble/py_mod_ble.hpp"

#include "python/py/module.hpp"
#include "python/py_enums.hpp"

namespace ze_zidev_ivo::python::ble {
namespace {

// The submodule's attributes, in this order (also the order of its __all__). One entry per line:
// a py::Class or a PyMethodDef made with py::function.
const py::Entry ENTRIES[] = {
    CENTRAL_ADAPTER_STATE,
    CONNECTION_STATE,
    // init_adapter, start_scan, stop_scan, connect, disconnect,
    // set_adapter_state_callback, set_device_discovered_callback, set_scan_result_callback,
    // set_connection_state_callback, set_received_data_callback, set_battery_level_callback,
    // set_device_info_callback: in this order, here.
};

}  // namespace

void init_ble_module(PyObject* module) { py::fill(module, ENTRIES); }

}  // namespace ze_zidev_ivo::python::ble
