/*
 * Entry point of the extension module. Python calls the init function on import; it passes the
 * static definition and body to init_module, and body sets up logging and the exit hook, adds the
 * top-level classes and the function, then attaches the ble and eeg_cap submodules.
 */
#include <Python.h>

#include <string_view>

#include "base/log.hpp"
#include "python/ble/py_mod_ble.hpp"
#include "python/eeg_cap/py_mod_eeg_cap.hpp"
#include "python/py/convert.hpp"
#include "python/py/exit.hpp"
#include "python/py/function.hpp"
#include "python/py/logging.hpp"
#include "python/py/module.hpp"
#include "python/py_enums.hpp"
#include "python/py_msg_parser.hpp"
#include "python/py_tcp_client.hpp"

namespace ze_zidev_ivo::python {
namespace {

constexpr std::string_view TARGET = "ze_zidev_ivo::python::py_mod";

py::Ref get_bytes(PyObject*, const py::Args&) {
    ZE_LOG_AT(base::Level::Info, TARGET, 105, "data len: {}", 108);
    return py::new_str("hello_python");
}
PyMethodDef GET_BYTES = py::function<"get_bytes()", get_bytes>();

// The module's attributes, in this order (also the order of __all__); ble and eeg_cap follow.
const py::Entry ENTRIES[] = {
    MSG_TYPE,
    NOISE_TYPES,
    DOWNSAMPLING_OPERATIONS,
    MESSAGE_PARSER,
    MESSAGE_STREAM,
    PY_TCP_CLIENT,
    PY_TCP_STREAM,
    GET_BYTES,
};

void body(PyObject* module) {
    py::install_logging_bridge();
    ZE_LOG_AT(base::Level::Info, TARGET, 33, "ze_zidev_ivo version: {}", ZE_ZIDEV_IVO_VERSION);
    // This comes before any class is added: Ref destructors rely on the hook to learn that the
    // interpreter is exiting.
    py::install_exit_hook();
    py::fill(module, ENTRIES);
    ZE_LOG_AT(base::Level::Trace, TARGET, 58, "Registering child module BLE");
    py::add_submodule(module, "ble", ble::init_ble_module);
    ZE_LOG_AT(base::Level::Trace, TARGET, 67, "Registering child module eeg_cap");
    py::add_submodule(module, "eeg_cap", eeg_cap::init_eeg_cap_module);
}

// The size -1 tells Python that the module keeps its state in globals, here the py::Class objects,
// and so does not support sub-interpreters.
PyModuleDef MODULE_DEF = {PyModuleDef_HEAD_INIT, "ze_zidev_ivo", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace ze_zidev_ivo::python

// Import looks this symbol up by name, so the part after PyInit_ must match the module's name.
PyMODINIT_FUNC PyInit_ze_zidev_ivo() {
    using namespace ze_zidev_ivo::python;
    return py::init_module(MODULE_DEF, body);
}
