// PyInit__core: vessik._core, the native half of the vessik package: the
// bases of Client and Device (blocking and asyncio) with their methods made
// from the command catalogue, the stream and awaitable types, set_errors and
// set_types, by which the package hands over its exception classes and
// result types, and catalogue(), the command catalogue as data.
#include "catalogue/catalogue.hpp"
#include "shared/errors.hpp"
#include "vessik_native/objects.hpp"
#include "vessik_native/python_waits.hpp"
#include "vessik_native/trace.hpp"
#include "vessik_native/typed_errors.hpp"

namespace vessik::py {

void set_completed_type(PyObject* type);

namespace {

PyObject* set_errors(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return entry_point([&] { return set_error_types(args, nargs); });
}

PyObject* set_types(PyObject*, PyObject* completed) {
    return entry_point([&]() -> PyResult<PyRef> {
        if (!PyType_Check(completed)) return PyError::type_error("set_types() takes the Completed class");
        set_completed_type(completed);
        return PyRef::borrow(Py_None);
    });
}

PyObject* catalogue(PyObject*, PyObject*) { return entry_point(catalogue_as_data); }

PyObject* loggers(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return entry_point([&]() -> PyResult<PyRef> {
        if (nargs != 2) return PyError::type_error("set_loggers() takes the call logger and the wire logger");
        return set_loggers(args[0], args[1]);
    });
}

PyMethodDef module_methods[] = {
    {"set_errors", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(set_errors)), METH_FASTCALL,
     "set_errors(HdcError, Timeout, ConnectionLost, ProtocolError, CommandFailed, DeviceNotFound, ShellFailed)"},
    {"set_types", set_types, METH_O, "set_types(Completed)"},
    {"set_loggers", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(loggers)), METH_FASTCALL,
     "set_loggers(call_logger, wire_logger)"},
    {"catalogue", catalogue, METH_NOARGS,
     "catalogue() -> list of dict: every command once, with its words on the wire and its method on each face"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "vessik._core",
    "The native half of vessik.",
    -1,
    module_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyResult<PyRef> add_type(PyObject* module, const char* name, PyResult<PyObject*> type) {
    if (!type) return std::move(type).error();
    if (PyModule_AddObjectRef(module, name, *type) < 0) return PyError::fetch();
    return PyRef::borrow(module);
}

PyResult<PyRef> initialise() {
    PyRef module = PyRef::steal(PyModule_Create(&module_def));
    if (!module) return PyError::fetch();
#ifdef Py_GIL_DISABLED
    // What threads share is guarded of its own (ObjectLock, Turns' mutex,
    // atomics, Published): importing the module leaves the interpreter lock off.
    if (PyUnstable_Module_SetGIL(module.get(), Py_MOD_GIL_NOT_USED) < 0) return PyError::fetch();
#endif
    if (auto noted = note_main_thread(); !noted) return std::move(noted).error();
    if (auto added = add_type(module.get(), "ClientBase", client_base_type()); !added) return added;
    if (auto added = add_type(module.get(), "DeviceBase", device_base_type()); !added) return added;
    if (auto added = add_type(module.get(), "AioClientBase", aio_client_base_type()); !added) return added;
    if (auto added = add_type(module.get(), "AioDeviceBase", aio_device_base_type()); !added) return added;
    if (auto added = add_type(module.get(), "Stream", stream_type()); !added) return added;
    if (auto added = add_type(module.get(), "AioStream", aio_stream_type()); !added) return added;
    if (auto added = add_type(module.get(), "AioCall", aio_call_type()); !added) return added;
    return module;
}

}  // namespace

}  // namespace vessik::py

PyMODINIT_FUNC PyInit__core() { return vessik::py::entry_point(vessik::py::initialise); }
