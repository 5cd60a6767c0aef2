// The Python classes PyTcpClient and PyTcpStream: a TCP link whose bytes feed a copy of a
// MessageParser, framed requests with their message ids, and raw chunk streams.
#pragma once

#include "python/py/class.hpp"

namespace ze_zidev_ivo::python {

extern py::Class PY_TCP_CLIENT;
extern py::Class PY_TCP_STREAM;

}  // namespace ze_zidev_ivo::python
