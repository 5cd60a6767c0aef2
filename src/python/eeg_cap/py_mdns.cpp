/*
 * Exposes mDNS scanning to Python as two awaitable functions. Each entry point registers the exit
 * hook, then gives a coroutine to py::start_awaitable. The coroutine runs on a runtime worker and
 * returns a Completion, which is called later under the GIL to build the Python result or raise
 * the error.
 */
#include "python/eeg_cap/py_mdns.hpp"

#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "python/py/awaitable.hpp"
#include "python/py/convert.hpp"
#include "python/py/exit.hpp"
#include "python/py/function.hpp"
#include "utils/mdns/querier/scan.hpp"

namespace ze_zidev_ivo::python::eeg_cap {

namespace mdns = ze_zidev_ivo::utils::mdns;

namespace {

// The daemon's thread must be gone before the interpreter is: registered before the first
// operation that could create it.
void register_exit() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        // A false return means interpreter exit has already run its hooks, so the shutdown is done
        // here at once.
        if (!py::on_interpreter_exit([] { mdns::shutdown_mdns_for_exit(); })) {
            mdns::shutdown_mdns_for_exit();
        }
    });
}

asio::awaitable<py::Completion> scan_operation(std::optional<std::string> with_sn) {
    auto found = co_await mdns::start_mdns_scan(std::move(with_sn));
    if (!found.ok()) {
        co_return py::runtime_error(fmt::format("Failed to scan for mDNS service: {}", found.error()));
    }
    // The coroutine does not hold the GIL, so it captures plain C++ values and leaves making the
    // tuple to the closure.
    co_return [address = std::move(found.value().address), port = found.value().port] {
        return py::new_tuple({py::new_str(address), py::new_uint(port)});
    };
}

py::Ref start_scan(PyObject*, const py::Args& a) {
    std::optional<std::string> with_sn;
    if (const auto sn = a.optional_str(0)) {
        // Copied because the view points into the caller's str, which may be gone before the
        // coroutine reads it.
        with_sn.emplace(*sn);
    }
    register_exit();
    return py::start_awaitable(scan_operation(std::move(with_sn)));
}

asio::awaitable<py::Completion> stop_operation() {
    co_await mdns::stop_mdns_scan();
    co_return py::unit();
}

py::Ref stop_scan(PyObject*, const py::Args&) {
    register_exit();
    return py::start_awaitable(stop_operation());
}

}  // namespace

PyMethodDef START_SCAN = py::function<"start_scan(with_sn=None)", start_scan>();
PyMethodDef STOP_SCAN = py::function<"stop_scan()", stop_scan>();

}  // namespace ze_zidev_ivo::python::eeg_cap
