// The Python classes PyTcpClient and PyTcpStream: a TCP link whose bytes feed a copy of a
// MessageParser, framed requests with their message ids, and raw chunk streams.
#pragma once

#include "python/py/class.hpp"
#include "python/py/ref.hpp"
#include "utils/tcp_client.hpp"

namespace ze_zidev_ivo::python {

extern py::Class PY_TCP_CLIENT;
extern py::Class PY_TCP_STREAM;

// A PyTcpStream over a receiver of a client's data channel, as get_data_stream makes it (for
// native code and tests).
py::Ref new_tcp_stream(utils::TcpDataReceiver receiver);

}  // namespace ze_zidev_ivo::python
