// PyInit_vessik_py: the module object, made once per process, holding the
// class HdcClient.
#include <atomic>
#include <cstdint>
#include <optional>

#include "client/panic.hpp"
#include "shared/errors.hpp"
#include "vessik_py/hdc_client_type.hpp"

namespace vessik::py {

namespace {

// The first interpreter to import the module is the only one that ever can:
// the type object and the module are shared process-wide.
std::atomic<std::int64_t> main_interpreter_id{-1};

// The module once made; kept until the process ends.
PyObject* module_cell = nullptr;

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "vessik_py",
    "HDC Python module - HarmonyOS Device Connector client library",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

constexpr int MODULE_API_VERSION = 1013;

PyObject* import_error_type() { return PyExc_ImportError; }

// The module's __all__, made as an empty list when it has none yet.
PyResult<PyRef> module_all(PyObject* module) {
    PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
    if (all) return all;
    PyError error = PyError::fetch();
    if (!error.matches(PyExc_AttributeError)) return error;
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list || PyObject_SetAttrString(module, "__all__", list.get()) < 0) return PyError::fetch();
    return list;
}

std::optional<PyError> add_class(PyObject* module) {
    auto type = hdc_client_type();
    if (!type) return std::move(type).error();
    PyRef name = PyRef::steal(PyUnicode_FromString("HdcClient"));
    if (!name) return PyError::fetch();
    auto all = module_all(module);
    if (!all) return std::move(all).error();
    if (PyList_Append(all->get(), name.get()) < 0)
        vessik::panic("could not append __name__ to __all__: " + describe_pending_error());
    if (PyObject_SetAttr(module, name.get(), *type) < 0) return PyError::fetch();
    return std::nullopt;
}

PyResult<PyRef> initialise() {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) return PyError::fetch();
    std::int64_t expected = -1;
    if (!main_interpreter_id.compare_exchange_strong(expected, id) && expected != id)
        return PyError::lazy(import_error_type,
                             "vessik_py does not support sub-interpreters: it can only be imported "
                             "by the first interpreter that imported it");
    if (module_cell != nullptr) return PyRef::borrow(module_cell);

    PyRef module = PyRef::steal(PyModule_Create2(&module_def, MODULE_API_VERSION));
    if (!module) return PyError::fetch();
#ifdef Py_GIL_DISABLED
    // An instance's one call at a time is its borrow_flag's, an atomic: importing
    // the module leaves the interpreter lock off.
    if (PyUnstable_Module_SetGIL(module.get(), Py_MOD_GIL_NOT_USED) < 0) return PyError::fetch();
#endif
    if (auto error = add_class(module.get())) return std::move(*error);
    module_cell = PyRef::borrow(module.get()).release();
    return module;
}

}  // namespace

}  // namespace vessik::py

PyMODINIT_FUNC PyInit_vessik_py() { return vessik::py::entry_point(vessik::py::initialise); }
