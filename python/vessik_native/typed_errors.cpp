#include "vessik_native/typed_errors.hpp"

#include "shared/published.hpp"

#include <array>

namespace vessik::py {

namespace {

enum Class {
    BASE,
    TIMEOUT,
    CONNECTION_LOST,
    PROTOCOL_ERROR,
    COMMAND_FAILED,
    DEVICE_NOT_FOUND,
    SHELL_FAILED,
    CLASS_COUNT
};

// Set by the package as it is imported, read by any thread.
std::array<Published, CLASS_COUNT> classes{};

template <Class C>
PyObject* class_of() {
    // Before set_errors the module's own users get the base of all errors.
    PyObject* set = classes[C].get();
    return set != nullptr ? set : PyExc_RuntimeError;
}

PyError::TypeMaker maker_for(HdcError::Kind kind) {
    switch (kind) {
        case HdcError::Kind::Timeout: return class_of<TIMEOUT>;
        case HdcError::Kind::Io:
        case HdcError::Kind::NotConnected: return class_of<CONNECTION_LOST>;
        case HdcError::Kind::Protocol:
        case HdcError::Kind::InvalidBanner:
        case HdcError::Kind::Utf8: return class_of<PROTOCOL_ERROR>;
        case HdcError::Kind::Buffer: break;
    }
    return class_of<BASE>;
}

}  // namespace

PyResult<PyRef> set_error_types(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != CLASS_COUNT) return PyError::type_error("set_errors() takes seven exception classes");
    for (Py_ssize_t i = 0; i < nargs; ++i)
        if (!PyExceptionClass_Check(args[i])) return PyError::type_error("set_errors() takes exception classes");
    for (Py_ssize_t i = 0; i < nargs; ++i) classes[static_cast<std::size_t>(i)].set(args[i]);
    return PyRef::borrow(Py_None);
}

PyError typed_error(const HdcError& error) { return PyError::lazy(maker_for(error.kind()), error.message()); }

PyError call_timed_out() { return typed_error(HdcError::timeout()); }

PyError timed_out(std::string message) { return PyError::lazy(class_of<TIMEOUT>, std::move(message)); }

PyError connection_lost(std::string message) { return PyError::lazy(class_of<CONNECTION_LOST>, std::move(message)); }

PyError command_failed(std::string reply) { return PyError::lazy(class_of<COMMAND_FAILED>, std::move(reply)); }

PyError device_not_found(std::string reply) { return PyError::lazy(class_of<DEVICE_NOT_FOUND>, std::move(reply)); }

PyError hdc_error(std::string message) { return PyError::lazy(class_of<BASE>, std::move(message)); }

PyError shell_failed(PyObject* output, int status) {
    PyObject* type = class_of<SHELL_FAILED>();
    PyRef error = PyRef::steal(PyObject_CallFunction(type, "Oi", output, status));
    if (!error) return PyError::fetch();
    PyErr_SetObject(type, error.get());
    return PyError::fetch();
}

}  // namespace vessik::py
