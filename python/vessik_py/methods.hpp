// The method table of HdcClient.
#pragma once

#include "shared/py_ref.hpp"

namespace vessik::py {

// The twelve methods in their fixed order, ended by an empty entry; made once
// and kept for the life of the process.
PyMethodDef* hdc_client_methods();

}  // namespace vessik::py
