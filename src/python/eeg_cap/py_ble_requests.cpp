/*
 * Offers the Bluetooth module's requests to Python as awaitable functions. Each one reads its
 * arguments, has a message built for them and gives the device id and the message to one shared
 * coroutine, which sends the message. The awaitable completes with the integer the send returned,
 * or fails with the text of its error.
 */
#include "python/eeg_cap/py_ble_requests.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "eeg_cap/ble_link.hpp"
#include "proto/eeg_cap/ble_requests.hpp"
#include "python/py/awaitable.hpp"
#include "python/py/function.hpp"
#include "python/py_enums.hpp"

namespace ze_zidev_ivo::python::eeg_cap {
namespace {

namespace pe = ze_zidev_ivo::proto::eeg_cap;

// Both parameters are owned by the coroutine, which starts suspended and can outlive the Python
// call that created it.
asio::awaitable<py::Completion> request_op(std::string id, eeg_cap_proto::AppBle request) {
    auto sent = co_await ze_zidev_ivo::eeg_cap::send_app_ble_request(std::move(id), std::move(request));
    if (!sent.ok()) {
        throw std::runtime_error(sent.error().text);
    }
    co_return py::integer(sent.value());
}

// The arguments are read at the call; the message id is taken when the operation starts.
py::Ref get_ble_device_info(PyObject*, const py::Args& a) {
    return py::start_awaitable(request_op(std::string(a.str(0)), pe::ble_device_info_request()));
}
py::Ref get_wifi_config(PyObject*, const py::Args& a) {
    return py::start_awaitable(request_op(std::string(a.str(0)), pe::wifi_config_request()));
}
py::Ref get_wifi_status(PyObject*, const py::Args& a) {
    return py::start_awaitable(request_op(std::string(a.str(0)), pe::wifi_status_request()));
}
py::Ref set_ble_device_info(PyObject*, const py::Args& a) {
    // One statement per argument keeps the reading in signature order, so the first bad argument
    // is the one reported. Inside a single call the order would be unspecified.
    std::string id(a.str(0));
    std::string model(a.str(1));
    std::string sn(a.str(2));
    auto request = pe::set_ble_device_info_request(std::move(model), std::move(sn));
    return py::start_awaitable(request_op(std::move(id), std::move(request)));
}
py::Ref set_wifi_config(PyObject*, const py::Args& a) {
    std::string id(a.str(0));
    const bool enable = a.boolean(1);
    const std::uint8_t security = a.enum_code(2, WIFI_SECURITY);
    std::string ssid(a.str(3));
    std::string password(a.str(4));
    auto request = pe::set_wifi_config_request(enable, security, std::move(ssid), std::move(password));
    return py::start_awaitable(request_op(std::move(id), std::move(request)));
}

}  // namespace

PyMethodDef GET_BLE_DEVICE_INFO = py::function<"get_ble_device_info(id)", get_ble_device_info>();
PyMethodDef GET_WIFI_CONFIG = py::function<"get_wifi_config(id)", get_wifi_config>();
PyMethodDef GET_WIFI_STATUS = py::function<"get_wifi_status(id)", get_wifi_status>();
PyMethodDef SET_BLE_DEVICE_INFO = py::function<"set_ble_device_info(id, model, sn)", set_ble_device_info>();
// The indexes in set_wifi_config follow this order, for example 2 for security; a reordered
// parameter has to change in both places.
PyMethodDef SET_WIFI_CONFIG =
    py::function<"set_wifi_config(id, enable, security, ssid, password)", set_wifi_config>();

}  // namespace ze_zidev_ivo::python::eeg_cap
