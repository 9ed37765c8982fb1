// The Connection type of vessik._core, and the commands whose calls the
// objects over it run without a Call object.
#pragma once

#include "../errors.hpp"
#include "call.hpp"

#include <memory>
#include <span>

namespace vessik::py {

using Args = std::span<PyObject* const>;

PyResult<PyObject*> connection_type();

// The link of a Connection object.
Link& link_of(PyObject* connection);

// targets(): the prepared work of the call.
PyResult<std::unique_ptr<Work>> targets_work(Link& link, Args);
// shell(command, stream): the prepared work of the call.
PyResult<std::unique_ptr<Work>> shell_work(Link& link, Args args);

}  // namespace vessik::py
