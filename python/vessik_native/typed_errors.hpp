// The exception classes of the vessik package (defined in Python, handed to
// this module once at import) and the mapping of the core's errors onto them.
#pragma once

#include "shared/errors.hpp"

namespace vessik::py {

// set_errors(HdcError, Timeout, ConnectionLost, ProtocolError, CommandFailed)
PyResult<PyRef> set_error_types(PyObject* const* args, Py_ssize_t nargs);

// An error the core reports, by its kind, with its own message.
PyError typed_error(const HdcError& error);
// A call whose own time limit passed.
PyError call_timed_out();
// An object that is closed, or a connection that failed, with `message`.
PyError connection_lost(std::string message);
// A failure the server reported in its reply; the reply is the message and the output.
PyError command_failed(std::string reply);

}  // namespace vessik::py
