// The asyncio bridge. An awaitable function does its synchronous part, then returns
//   py::start_awaitable(operation(args...));
// where the operation is a coroutine that runs on the shared run-time without the GIL and ends with
// a py::Completion: a function run once under the GIL that returns the future's value or throws
// py::Error with the future's exception set (py::unit(), py::integer(id), py::runtime_error(text)).
// Build operations from owned values only (copies, shared handles); a coroutine lambda must take
// what it needs as parameters, never as captures (the lambda object dies before the coroutine).
// Neither the operation nor its Completion may hold a Python object: both can be destroyed on a
// worker without the GIL (a cancelled or abandoned operation); the Completion makes its objects.
#pragma once

#include <Python.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "python/py/ref.hpp"

namespace ze_zidev_ivo::runtime {
class Runtime;
}

namespace ze_zidev_ivo::python::py {

using Completion = std::function<Ref()>;

Completion unit();                              // ()
Completion integer(std::uint64_t value);        // int
Completion bytes(std::vector<std::uint8_t> value);  // bytes
Completion runtime_error(std::string message);  // RuntimeError(message)

// With the GIL, on the calling Python thread: asyncio's RuntimeError when the thread has no running
// loop (the operation is dropped without running); otherwise a new future of that loop, and the
// operation already spawned. Cancelling the future stops the operation at its next suspension
// point; a result is never delivered after cancellation. An operation that throws fails its own
// future with the bridge's exception class carrying the failure's text. Throws py::Error.
Ref start_awaitable(asio::awaitable<Completion> operation);

// The bridge's exception class for operations that stop abnormally (derived from Exception; not
// an attribute of the module). Needs the GIL; throws py::Error.
PyObject* operation_error_class();

// The shared run-time, with its shutdown registered for interpreter exit on first use. Every
// Python-facing path that starts background work takes the run-time from here.
runtime::Runtime& shared_runtime();

}  // namespace ze_zidev_ivo::python::py
