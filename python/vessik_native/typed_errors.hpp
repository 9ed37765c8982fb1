// The exception classes of the vessik package (defined in Python, handed to
// this module once at import) and the mapping of the core's errors onto them.
#pragma once

#include "shared/errors.hpp"

namespace vessik::py {

// set_errors(HdcError, Timeout, ConnectionLost, ProtocolError, CommandFailed, DeviceNotFound, ShellFailed)
PyResult<PyRef> set_error_types(PyObject* const* args, Py_ssize_t nargs);

// An error the core reports, by its kind, with its own message.
PyError typed_error(const HdcError& error);
// A call whose own time limit passed.
PyError call_timed_out();
// A Timeout with a message of its own (the server's silence).
PyError timed_out(std::string message);
// An object that is closed, or a connection that failed, with `message`.
PyError connection_lost(std::string message);
// A failure the server reported in its reply; the reply is the message and the output.
PyError command_failed(std::string reply);
// The server has no such device: a CommandFailed whose output is its reply.
PyError device_not_found(std::string reply);
// vessik's base error with `message` (a misuse the core itself refuses).
PyError hdc_error(std::string message);
// run(check=True) of a line that ended with a status other than 0.
PyError shell_failed(PyObject* output, int status);

}  // namespace vessik::py
