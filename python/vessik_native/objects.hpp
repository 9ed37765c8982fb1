// The native objects of vessik._core: the bases of vessik's Client and Device
// (blocking and asyncio), each owning one Channel, and the objects a call or a
// stream lives in while it runs (streams.cpp, aio_call.cpp).
#pragma once

#include "shared/errors.hpp"

#include <memory>
#include <string_view>

#include "vessik_native/driver.hpp"
#include "vessik_native/work.hpp"

namespace vessik::py {

struct VesselObject {
    PyObject_HEAD
    std::unique_ptr<Channel> channel;  // made by __init__
};

Channel& channel_of(PyObject* self);
// "Client" or "Device", for messages that name a method.
std::string_view owner_name(PyObject* self);

// asyncio: an awaitable that waits for the turn, then steps the call from the
// running loop (its socket through loop.add_reader/add_writer, no thread).
PyResult<PyRef> new_aio_call(PyObject* owner, std::unique_ptr<Work> work, Limits limits);
// A stream over `work`: an iterator (blocking) or an async iterator (aio),
// each a context manager too; leaving it early by any road cuts its call short.
PyResult<PyRef> new_stream(PyObject* owner, std::unique_ptr<Work> work, Limits limits, bool aio);

// The types, made once; module.cpp adds them.
PyResult<PyObject*> client_base_type();
PyResult<PyObject*> device_base_type();
PyResult<PyObject*> aio_client_base_type();
PyResult<PyObject*> aio_device_base_type();
PyResult<PyObject*> stream_type();
PyResult<PyObject*> aio_stream_type();
PyResult<PyObject*> aio_call_type();

// Method tables made from the catalogue (methods.cpp).
PyMethodDef* client_methods(bool aio);
PyMethodDef* device_methods(bool aio);

// The current asyncio task (identity only), or null outside one.
PyResult<PyRef> current_task();

}  // namespace vessik::py
