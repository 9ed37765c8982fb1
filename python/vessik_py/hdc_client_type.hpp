// The class HdcClient: its instance layout and the type object.
#pragma once

#include "shared/errors.hpp"

#include <atomic>

#include "blocking/blocking_client.hpp"

namespace vessik::py {

// What an instance holds, in this order. The client lives inside the object
// itself; __new__ constructs it in place and deallocation destroys it.
struct HdcClientObject {
    PyObject_HEAD
    BlockingHdcClient client;
    // 0 while no method call uses the instance, -1 while one does.
    std::atomic<Py_ssize_t> borrow_flag;
};

inline HdcClientObject* as_hdc_client(PyObject* self) { return reinterpret_cast<HdcClientObject*>(self); }

// The type object (a borrowed reference), made on the first call and kept
// until the process ends.
PyResult<PyObject*> hdc_client_type();

}  // namespace vessik::py
