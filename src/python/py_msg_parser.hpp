// The Python classes MessageParser and MessageStream.
#pragma once

#include "proto/msg_parser.hpp"
#include "python/py/class.hpp"

namespace ze_zidev_ivo::python {

extern py::Class MESSAGE_PARSER;
extern py::Class MESSAGE_STREAM;

// The native parser of a MessageParser instance (for PyTcpClient.connect, which feeds a copy).
// Raises TypeError naming `argument` when the object is not a MessageParser, and the borrow error
// while another call uses it exclusively.
proto::MessageParser copy_message_parser(PyObject* object, std::string_view argument);

// A MessageStream over a receiver of a parser's channel. No Python call hands one out; native
// code (and tests) make them here.
py::Ref new_message_stream(proto::MessageReceiver receiver);

}  // namespace ze_zidev_ivo::python
