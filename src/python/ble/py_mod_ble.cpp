/*
 * Connects the Bluetooth core to Python: operations become awaitables, events become calls of
 * Python callables, and the core's records become small read-only classes. A call from Python
 * reads its arguments, creates a coroutine and hands it to py::start_awaitable. An event goes the
 * other way: the core calls an invoker, which passes its slot and a function building the
 * arguments to py::deliver. Setters and invokers share the process-wide slots. Module start-up
 * fills the attributes first and starts the platform backend last.
 */
#include "python/ble/py_mod_ble.hpp"

#include <array>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "ble/core.hpp"
#include "ble/event_slots.hpp"
#include "ble/lib.hpp"
#include "ble/platform.hpp"
#include "ble/records.hpp"
#include "python/py/awaitable.hpp"
#include "python/py/callback_slot.hpp"
#include "python/py/convert.hpp"
#include "python/py/deliver.hpp"
#include "python/py/exit.hpp"
#include "python/py/function.hpp"
#include "python/py/gil.hpp"
#include "python/py/module.hpp"
#include "python/py_enums.hpp"

namespace ze_zidev_ivo::python::ble {

namespace zb = ze_zidev_ivo::ble;

namespace {

constexpr std::string_view TARGET = "ze_zidev_ivo::python::ble::py_mod_ble";

// The Python-level slots, one per event.
py::PyCallbackSlot PY_ADAPTER_STATE_CALLBACK;
// The invokers fix what each callable receives: (state) for the adapter, (id, ScanResult) for a
// discovered device and for a scan result, (id, state) for a connection, (id, bytes) for received
// data, (id, level) for the battery and (id, BLEDeviceInfo) for device information. States and
// levels arrive as plain ints.
py::PyCallbackSlot PY_DEVICE_DISCOVERED_CALLBACK;
py::PyCallbackSlot PY_SCAN_RESULT_CALLBACK;
py::PyCallbackSlot PY_CONNECTION_STATE_CALLBACK;
py::PyCallbackSlot PY_RECEIVED_DATA_CALLBACK;
py::PyCallbackSlot PY_BATTERY_LEVEL_CALLBACK;
py::PyCallbackSlot PY_DEVICE_INFO_CALLBACK;

// --- Record classes ------------------------------------------------------------------------------

template <auto Member>
py::Ref scan_field(PyObject* self) {
    const auto& value = py::unbox<zb::ScanResult>(self).*Member;
    using T = std::decay_t<decltype(value)>;
    // T has lost its const and reference, so a std::string member compares equal here. The bool
    // branch has to precede the fallback: a bool converts implicitly to an integer and would
    // otherwise go to new_int with the numbers.
    if constexpr (std::is_same_v<T, std::string>) {
        return py::new_str(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        return py::new_bool(value);
    } else {
        return py::new_int(value);
    }
}

// Fits text members only, since the result goes to new_str whatever Member is; a numeric member
// would need a choice by type as in scan_field.
template <auto Member>
py::Ref info_field(PyObject* self) {
    return py::new_str(py::unbox<zb::BLEDeviceInfo>(self).*Member);
}

// The empty entry ends the table, because CPython walks it until it meets a null name. The
// descriptors it creates keep pointers into the array, so the array must live as long as the
// class; static storage gives that.
PyGetSetDef SCAN_RESULT_GETTERS[] = {
    py::getter<scan_field<&zb::ScanResult::id>>("id"),
    py::getter<scan_field<&zb::ScanResult::name>>("name"),
    py::getter<scan_field<&zb::ScanResult::rssi>>("rssi"),
    py::getter<scan_field<&zb::ScanResult::is_in_pairing_mode>>("is_in_pairing_mode"),
    py::getter<scan_field<&zb::ScanResult::battery_level>>("battery_level"),
    {},
};

PyGetSetDef DEVICE_INFO_GETTERS[] = {
    py::getter<info_field<&zb::BLEDeviceInfo::manufacturer>>("manufacturer"),
    py::getter<info_field<&zb::BLEDeviceInfo::model>>("model"),
    py::getter<info_field<&zb::BLEDeviceInfo::serial>>("serial"),
    py::getter<info_field<&zb::BLEDeviceInfo::hardware>>("hardware"),
    py::getter<info_field<&zb::BLEDeviceInfo::firmware>>("firmware"),
    {},
};

// basicsize and dealloc must name the same record type as the getters' unbox, as all of them rely
// on one object layout. No constructor is named; the instances come from scan_result_args.
py::Class SCAN_RESULT({
    .name = "ScanResult",
    .basicsize = py::boxed_size<zb::ScanResult>,
    .dealloc = py::boxed_dealloc<zb::ScanResult>,
    .getters = SCAN_RESULT_GETTERS,
});

// Follows the same layout rule as SCAN_RESULT. Its instances are made in
// invoke_device_info_callback.
py::Class BLE_DEVICE_INFO({
    .name = "BLEDeviceInfo",
    .basicsize = py::boxed_size<zb::BLEDeviceInfo>,
    .dealloc = py::boxed_dealloc<zb::BLEDeviceInfo>,
    .getters = DEVICE_INFO_GETTERS,
});

// --- Invokers ------------------------------------------------------------------------------------

// Whatever goes wrong in a callback is logged, never passed back to the Bluetooth side.
void log_callback_error(const std::string& description) noexcept {
    ZE_ERROR(TARGET, "Error calling callback: {}", description);
}
void log_no_callback() noexcept { ZE_WARN(TARGET, "No callback set"); }
// Both handlers are noexcept, matching invoke, which has no way to report an error to its caller.
// A failed call is logged as an error, an empty slot only as a warning.
constexpr py::CallbackErrors LOGGED{.failed = &log_callback_error, .missing = &log_no_callback};

// build is passed on without being run, so the Python objects are made inside deliver. Creating
// them needs the GIL, and nothing in this function or in the invokers takes it.
template <typename Build>
void invoke(py::PyCallbackSlot& slot, Build build) noexcept {
    py::deliver(slot, LOGGED, build);
}

// The id is read before the record is moved into its box; after the move, result.id could no
// longer be relied on. The callable thus gets the id twice, as its first argument and as an
// attribute of the record.
std::array<py::Ref, 2> scan_result_args(zb::ScanResult result) {
    py::Ref id = py::new_str(result.id);
    py::Ref record = py::new_boxed<zb::ScanResult>(SCAN_RESULT, std::move(result));
    return {std::move(id), std::move(record)};
}

// The array length follows from the number of arguments: refs(new_str(id), new_int(state)) gives
// an array of two. Function arguments are evaluated in no fixed order, so no argument may depend
// on what another one has moved from.
template <typename... R>
std::array<py::Ref, sizeof...(R)> refs(R... r) {
    return {std::move(r)...};
}

// The lambda captures by reference, here and in the other invokers, so it has to run before the
// invoker returns and must not be stored.
void invoke_adapter_state_callback(std::uint8_t state) {
    invoke(PY_ADAPTER_STATE_CALLBACK, [&] { return refs(py::new_int(state)); });
}
// The lambda moves the record out of the parameter, so it can give a complete result only once per
// event.
void invoke_device_discovered_callback(zb::ScanResult result) {
    invoke(PY_DEVICE_DISCOVERED_CALLBACK, [&] { return scan_result_args(std::move(result)); });
}
void invoke_scan_result_callback(zb::ScanResult result) {
    invoke(PY_SCAN_RESULT_CALLBACK, [&] { return scan_result_args(std::move(result)); });
}
void invoke_connection_state_callback(std::string id, std::uint8_t state) {
    invoke(PY_CONNECTION_STATE_CALLBACK, [&] { return refs(py::new_str(id), py::new_int(state)); });
}
void invoke_received_data_callback(std::string id, zb::Bytes data) {
    invoke(PY_RECEIVED_DATA_CALLBACK, [&] { return refs(py::new_str(id), py::new_bytes(data)); });
}
void invoke_battery_level_callback(std::string id, std::uint8_t level) {
    invoke(PY_BATTERY_LEVEL_CALLBACK, [&] { return refs(py::new_str(id), py::new_int(level)); });
}
// Only info is moved, and the id does not depend on it, so the unspecified order of evaluation in
// refs does no harm.
void invoke_device_info_callback(std::string id, zb::BLEDeviceInfo info) {
    invoke(PY_DEVICE_INFO_CALLBACK, [&] {
        return refs(py::new_str(id), py::new_boxed<zb::BLEDeviceInfo>(BLE_DEVICE_INFO, std::move(info)));
    });
}

// --- Setters -------------------------------------------------------------------------------------

// The Python-level slot is filled before the invoker is installed, so an installed invoker always
// finds its slot filled.
template <py::PyCallbackSlot& Slot, auto Install, auto Invoker>
py::Ref setter(PyObject*, const py::Args& a) {
    // Slot, Install and Invoker are template arguments, so each event gets a plain function of its
    // own with nothing to capture. A later call replaces what the slot holds and installs the same
    // invoker again.
    Slot.set(a[0]);
    Install(Invoker);
    return py::none();
}

// --- Awaitable functions -------------------------------------------------------------------------

// An operation's error is a text that does not parse as a UUID: the awaitable fails with it.
asio::awaitable<py::Completion> unit_or_failure(zb::Status status) {
    // The exception is stored in this coroutine and rethrown at the caller's co_await. The
    // operations that end in co_return co_await therefore pass it on without catching it.
    if (!status.ok()) {
        throw std::runtime_error(status.error().text);
    }
    co_return py::unit();
}

// There is no Status to turn into a failure here, so the awaitable completes with unit unless the
// initialisation itself throws.
asio::awaitable<py::Completion> init_adapter_op() {
    co_await zb::init_ble_adapter();
    co_return py::unit();
}

// The texts are taken by value because the coroutine starts suspended: a reference to the caller's
// vector would dangle by the time the body runs. The inner co_await yields the Status of the scan,
// the outer one turns it into unit or an exception.
asio::awaitable<py::Completion> start_scan_op(std::vector<std::string> texts) {
    co_return co_await unit_or_failure(co_await zb::start_scan_with_uuid_texts(std::move(texts)));
}

asio::awaitable<py::Completion> stop_scan_op() {
    co_await zb::stop_scan();
    co_return py::unit();
}

asio::awaitable<py::Completion> connect_op(std::string id) {
    co_return co_await unit_or_failure(co_await zb::connect_ble(std::move(id)));
}

asio::awaitable<py::Completion> disconnect_op(std::string id) {
    co_return co_await unit_or_failure(co_await zb::disconnect_ble(std::move(id)));
}

py::Ref init_adapter(PyObject*, const py::Args&) { return py::start_awaitable(init_adapter_op()); }

// None or a sequence of str; a str itself is never taken as a sequence of characters.
std::vector<std::string> extract_uuid_texts(PyObject* object) {
    // None and a null argument both give an empty vector, as does an empty sequence, so these
    // cases look the same to start_scan_op.
    std::vector<std::string> texts;
    if (object == nullptr || object == Py_None) {
        return texts;
    }
    // This test must come before the sequence test, which a str passes. Without it "abc" would be
    // split into the three texts "a", "b" and "c".
    if (PyUnicode_Check(object)) {
        py::raise_argument_error(PyExc_TypeError, "with_uuids", "a str cannot be taken as a list of UUIDs");
    }
    // Sets, dicts and generators are refused here although they can be iterated. A bytes object
    // passes, then fails in the loop because its items are ints.
    if (!PySequence_Check(object)) {
        py::raise_argument_error(PyExc_TypeError, "with_uuids",
                                 std::string("'") + std::string(py::type_name(object)) +
                                     "' object is not a sequence of str");
    }
    // Iterated, not measured: an object with item access alone is a sequence too.
    const py::Ref iterator = py::check(PyObject_GetIter(object));
    // PyIter_Next returns a new reference, which the Ref takes over and drops at the end of each
    // turn. It returns null both at the end and on an error, so the loop's end alone does not mean
    // success.
    while (const py::Ref item = py::Ref::steal(PyIter_Next(iterator.get()))) {
        if (!PyUnicode_Check(item.get())) {
            py::raise_argument_error(PyExc_TypeError, "with_uuids",
                                     std::string("an item of type '") + std::string(py::type_name(item.get())) +
                                         "' is not a str");
        }
        // The text becomes a std::string of its own here, before the item that supplied it is
        // released.
        texts.emplace_back(py::extract_str(item.get(), "with_uuids"));
    }
    // Tells an iterator that raised from one that is exhausted; without this test a failing
    // iterator would pass as a shorter list.
    if (PyErr_Occurred()) {
        py::raise_current();
    }
    return texts;
}

// The list is read before the coroutine exists, so a wrong type raises at the call itself. A str
// that is no UUID gets through here and fails the awaitable instead.
py::Ref start_scan(PyObject*, const py::Args& a) {
    return py::start_awaitable(start_scan_op(extract_uuid_texts(a[0])));
}
py::Ref stop_scan(PyObject*, const py::Args&) { return py::start_awaitable(stop_scan_op()); }
// The id is copied out of the argument at the call, because the operation can outlive the Python
// call and its arguments.
py::Ref connect(PyObject*, const py::Args& a) {
    return py::start_awaitable(connect_op(std::string(a.str(0))));
}
py::Ref disconnect(PyObject*, const py::Args& a) {
    return py::start_awaitable(disconnect_op(std::string(a.str(0))));
}

// The backend's threads stop at interpreter exit; registered when they start.
bool register_backend_stop() { return py::on_interpreter_exit([] { zb::stop_platform_backend(); }); }

// CPython's function objects keep a pointer to their PyMethodDef, so these definitions need static
// storage. The position of a parameter in the text is the index the function reads with a[0] or
// a.str(0).
PyMethodDef INIT_ADAPTER = py::function<"init_adapter()", init_adapter>();
PyMethodDef START_SCAN = py::function<"start_scan(with_uuids=None)", start_scan>();
PyMethodDef STOP_SCAN = py::function<"stop_scan()", stop_scan>();
PyMethodDef CONNECT = py::function<"connect(id)", connect>();
PyMethodDef DISCONNECT = py::function<"disconnect(id)", disconnect>();
PyMethodDef SET_ADAPTER_STATE_CALLBACK = py::function<
    "set_adapter_state_callback(func)",
    setter<PY_ADAPTER_STATE_CALLBACK, &zb::install_adapter_state_callback, &invoke_adapter_state_callback>>();
// Slot, install function and invoker must belong to the same event. The compiler cannot be relied
// on for this: the invokers for a discovered device and for a scan result have the same signature,
// and so have those for connection state and battery level.
PyMethodDef SET_DEVICE_DISCOVERED_CALLBACK = py::function<
    "set_device_discovered_callback(func)",
    setter<PY_DEVICE_DISCOVERED_CALLBACK, &zb::install_device_discovered_callback,
           &invoke_device_discovered_callback>>();
PyMethodDef SET_SCAN_RESULT_CALLBACK = py::function<
    "set_scan_result_callback(func)",
    setter<PY_SCAN_RESULT_CALLBACK, &zb::install_scan_result_callback, &invoke_scan_result_callback>>();
PyMethodDef SET_CONNECTION_STATE_CALLBACK = py::function<
    "set_connection_state_callback(func)",
    setter<PY_CONNECTION_STATE_CALLBACK, &zb::install_connection_state_callback,
           &invoke_connection_state_callback>>();
PyMethodDef SET_RECEIVED_DATA_CALLBACK = py::function<
    "set_received_data_callback(func)",
    setter<PY_RECEIVED_DATA_CALLBACK, &zb::install_received_data_callback, &invoke_received_data_callback>>();
PyMethodDef SET_BATTERY_LEVEL_CALLBACK = py::function<
    "set_battery_level_callback(func)",
    setter<PY_BATTERY_LEVEL_CALLBACK, &zb::install_battery_level_callback, &invoke_battery_level_callback>>();
PyMethodDef SET_DEVICE_INFO_CALLBACK = py::function<
    "set_device_info_callback(func)",
    setter<PY_DEVICE_INFO_CALLBACK, &zb::install_device_info_callback, &invoke_device_info_callback>>();

// The submodule's attributes, in this order (also the order of its __all__).
const py::Entry ENTRIES[] = {
    CENTRAL_ADAPTER_STATE,
    CONNECTION_STATE,
    INIT_ADAPTER,
    START_SCAN,
    STOP_SCAN,
    CONNECT,
    DISCONNECT,
    SET_ADAPTER_STATE_CALLBACK,
    SET_DEVICE_DISCOVERED_CALLBACK,
    SET_SCAN_RESULT_CALLBACK,
    SET_CONNECTION_STATE_CALLBACK,
    SET_RECEIVED_DATA_CALLBACK,
    SET_BATTERY_LEVEL_CALLBACK,
    SET_DEVICE_INFO_CALLBACK,
};

}  // namespace

void init_ble_module(PyObject* module) {
    py::fill(module, ENTRIES);
    // If fill throws, this line is not reached and no backend is started. The exit hook is handed
    // over as a function, so registering it is left to the backend's start.
    zb::start_platform_backend(&register_backend_stop);
}

}  // namespace ze_zidev_ivo::python::ble
