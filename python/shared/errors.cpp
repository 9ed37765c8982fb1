#include "shared/errors.hpp"

#include <cstdio>
#include <cstdlib>

#include "client/panic.hpp"

namespace vessik::py {

namespace {

constexpr const char* NATIVE_PANIC_NAME = "vessik_runtime.NativePanic";
constexpr const char* NATIVE_PANIC_DOC =
    "\n"
    "The exception raised when vessik_py's native code, called from Python, panics.\n"
    "\n"
    "Like SystemExit, this exception is derived from BaseException so that\n"
    "it will typically propagate all the way through the stack and cause the\n"
    "Python interpreter to exit.\n";

// Made at the first panic that reaches Python and kept until the process ends.
PyObject* native_panic = nullptr;

PyObject* native_panic_type() {
    if (native_panic == nullptr) {
        native_panic = PyErr_NewExceptionWithDoc(NATIVE_PANIC_NAME, NATIVE_PANIC_DOC, PyExc_BaseException, nullptr);
        if (native_panic == nullptr)
            vessik::panic("Failed to initialize new exception type.: " + describe_pending_error());
    }
    return native_panic;
}

PyObject* runtime_error_type() { return PyExc_RuntimeError; }
PyObject* type_error_type() { return PyExc_TypeError; }
PyObject* system_error_type() { return PyExc_SystemError; }

std::string repr_or_placeholder(PyObject* object) {
    if (object == nullptr) return "None";
    PyRef text = PyRef::steal(PyObject_Repr(object));
    Py_ssize_t size = 0;
    const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "<unprintable>";
    }
    return std::string(utf8, static_cast<std::size_t>(size));
}

// A NativePanic that Python code let through to us carries on as a panic.
[[noreturn]] void resume_panic(PyRef type, PyRef value, PyRef traceback) {
    std::string message = "Unwrapped panic from Python code";
    PyRef text = PyRef::steal(PyObject_Str(value.get()));
    Py_ssize_t size = 0;
    const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
    if (utf8 != nullptr)
        message.assign(utf8, static_cast<std::size_t>(size));
    else
        PyErr_Clear();

    PySys_WriteStderr("%s", "vessik_py: resuming a panic after fetching a NativePanic from Python\n");
    PySys_WriteStderr("%s", "Python stack trace below:\n");
    PyErr_Restore(type.release(), value.release(), traceback.release());
    PyErr_PrintEx(0);
    throw vessik::Panic(message);
}

}  // namespace

PyError PyError::lazy(TypeMaker type, std::string message) { return PyError(Lazy{type, std::move(message)}); }

PyError PyError::runtime_error(std::string message) { return lazy(runtime_error_type, std::move(message)); }

PyError PyError::type_error(std::string message) { return lazy(type_error_type, std::move(message)); }

PyError PyError::from_hdc(const HdcError& error) { return runtime_error(error.message()); }

PyError PyError::panic(std::string message) { return lazy(native_panic_type, std::move(message)); }

PyError PyError::fetch() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) {
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return lazy(system_error_type, "attempted to fetch exception but none was set");
    }
    PyErr_NormalizeException(&type, &value, &traceback);
    Normalized fetched{PyRef::steal(type), PyRef::steal(value), PyRef::steal(traceback)};
    if (native_panic != nullptr && PyErr_GivenExceptionMatches(fetched.type.get(), native_panic))
        resume_panic(std::move(fetched.type), std::move(fetched.value), std::move(fetched.traceback));
    return PyError(std::move(fetched));
}

PyError::Normalized PyError::raise_and_take(const Lazy& lazy) {
    PyObject* type = lazy.type();
    PyRef message =
        PyRef::steal(PyUnicode_FromStringAndSize(lazy.message.data(), static_cast<Py_ssize_t>(lazy.message.size())));
    if (!message) python_api_call_failed();
    PyErr_SetObject(type, message.get());

    PyObject* raised_type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&raised_type, &value, &traceback);
    PyErr_NormalizeException(&raised_type, &value, &traceback);
    return Normalized{PyRef::steal(raised_type), PyRef::steal(value), PyRef::steal(traceback)};
}

PyError::Normalized& PyError::normalized() {
    if (const auto* lazy_form = std::get_if<Lazy>(&form_)) form_ = raise_and_take(*lazy_form);
    return std::get<Normalized>(form_);
}

PyObject* PyError::value() { return normalized().value.get(); }

void PyError::set_cause(PyRef cause) {
    // PyException_SetCause takes over the reference.
    PyException_SetCause(value(), cause.release());
}

void PyError::restore() && {
    Normalized& error = normalized();
    PyErr_Restore(error.type.release(), error.value.release(), error.traceback.release());
}

void python_api_call_failed() {
    PyErr_Print();
    throw vessik::Panic("Python API call failed");
}

void abort_at_ffi_boundary() noexcept {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::fflush(stderr);
    std::abort();
}

std::string describe_pending_error() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return "no Python error was set";
    PyErr_NormalizeException(&type, &value, &traceback);
    PyRef owned_type = PyRef::steal(type);
    PyRef owned_value = PyRef::steal(value);
    PyRef owned_traceback = PyRef::steal(traceback);
    return "type: " + repr_or_placeholder(type) + ", value: " + repr_or_placeholder(value) +
           ", traceback: " + repr_or_placeholder(traceback);
}

}  // namespace vessik::py
