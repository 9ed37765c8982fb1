// Guarded: the native base of vessik's Client and Device. One Connection and
// the lock that puts the object's calls in order, so that the cheapest calls
// (ClientBase.targets, DeviceBase.shell) run from the method call to the
// result without Python code between, and the others through _run.
#pragma once

#include "shared/errors.hpp"

namespace vessik::py {

// Guarded, then ClientBase and DeviceBase, which derive from it.
PyResult<PyObject*> guarded_type();
PyResult<PyObject*> client_base_type();
PyResult<PyObject*> device_base_type();

}  // namespace vessik::py
