// The Connection type of vessik._core, and the commands whose calls the
// objects over it run without a Call object.
#pragma once

#include "shared/errors.hpp"
#include "vessik_native/call.hpp"

#include <memory>
#include <span>

namespace vessik::py {

using Args = std::span<PyObject* const>;

PyResult<PyObject*> connection_type();

// The link of a Connection object.
Link& link_of(PyObject* connection);

// targets(): prepares `work` for the call, or says why not.
Prepared targets_work(Work& work, Args);
// shell(command, stream): prepares `work` for the call, or says why not.
Prepared shell_work(Work& work, Args args);

}  // namespace vessik::py
