// PyInit__core: vessik._core, the native half of the vessik package: the
// Connection and Call types over the shared core, and set_errors, by which
// the package hands over its exception classes; the native bases of
// Client and Device.
#include "shared/errors.hpp"
#include "vessik_native/call.hpp"
#include "vessik_native/connection_type.hpp"
#include "vessik_native/guarded_type.hpp"
#include "vessik_native/python_waits.hpp"
#include "vessik_native/typed_errors.hpp"

namespace vessik::py {

namespace {

PyObject* set_errors(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return entry_point([&] { return set_error_types(args, nargs); });
}

PyMethodDef module_methods[] = {
    {"set_errors", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(set_errors)), METH_FASTCALL,
     "set_errors(HdcError, Timeout, ConnectionLost, ProtocolError, CommandFailed)"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "vessik._core", "The native half of vessik.", -1, module_methods,
    nullptr,               nullptr,        nullptr,                      nullptr,
};

PyResult<PyRef> add_type(PyObject* module, const char* name, PyResult<PyObject*> type) {
    if (!type) return std::move(type).error();
    if (PyModule_AddObjectRef(module, name, *type) < 0) return PyError::fetch();
    return PyRef::borrow(module);
}

PyResult<PyRef> initialise() {
    PyRef module = PyRef::steal(PyModule_Create(&module_def));
    if (!module) return PyError::fetch();
    if (auto noted = note_main_thread(); !noted) return std::move(noted).error();
    if (auto added = add_type(module.get(), "Connection", connection_type()); !added) return added;
    if (auto added = add_type(module.get(), "Call", call_type()); !added) return added;
    if (auto added = add_type(module.get(), "Guarded", guarded_type()); !added) return added;
    if (auto added = add_type(module.get(), "ClientBase", client_base_type()); !added) return added;
    if (auto added = add_type(module.get(), "DeviceBase", device_base_type()); !added) return added;
    return module;
}

}  // namespace

}  // namespace vessik::py

PyMODINIT_FUNC PyInit__core() { return vessik::py::entry_point(vessik::py::initialise); }
