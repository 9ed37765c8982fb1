// The Connection type of vessik._core.
#pragma once

#include "../errors.hpp"

namespace vessik::py {

PyResult<PyObject*> connection_type();

}  // namespace vessik::py
