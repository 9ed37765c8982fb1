// The one path by which failures leave the module: a pending Python error
// (PyError), a value-or-error result (PyResult) and the entry-point guard that
// turns either, or a panic, into what the interpreter expects.
#pragma once

#include "shared/py_ref.hpp"

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "client/hdc_error.hpp"
#include "client/result.hpp"

namespace vessik::py {

// A Python exception that has not been raised yet: a type and a message until
// something needs the exception object, or one fetched from the interpreter.
// Made, inspected and raised on the thread that holds the interpreter lock.
class PyError {
public:
    // Returns a borrowed exception type; may panic (NativePanic's is made on demand).
    using TypeMaker = PyObject* (*)();

    // Lazy form: the exception object is only made when it is raised or inspected.
    static PyError lazy(TypeMaker type, std::string message);
    static PyError runtime_error(std::string message);
    static PyError type_error(std::string message);
    static PyError from_hdc(const HdcError& error);
    static PyError panic(std::string message);

    // Takes the interpreter's current error after an API call reported failure.
    // A NativePanic raised by Python code is not an error but a panic that
    // carries on: it is thrown again as vessik::Panic.
    static PyError fetch();

    // The exception object, made now if the error is still lazy.
    PyObject* value();
    bool matches(PyObject* type) { return PyErr_GivenExceptionMatches(value(), type) != 0; }
    // Sets the exception's __cause__ (NULL clears it).
    void set_cause(PyRef cause);

    // Makes this error the interpreter's current exception.
    void restore() &&;

private:
    struct Lazy {
        TypeMaker type;
        std::string message;
    };
    struct Normalized {
        PyRef type;
        PyRef value;
        PyRef traceback;
    };
    explicit PyError(std::variant<Lazy, Normalized> form) : form_(std::move(form)) {}
    static Normalized raise_and_take(const Lazy& lazy);
    Normalized& normalized();

    std::variant<Lazy, Normalized> form_;
};

// A value, or the Python error to raise instead.
template <class T>
using PyResult = Result<T, PyError>;

// A CPython call failed where no error can be reported: print the
// interpreter's error and panic with "Python API call failed".
[[noreturn]] void python_api_call_failed();

// The error path itself failed: nothing can be raised any more.
[[noreturn]] void abort_at_ffi_boundary() noexcept;

// "type: ..., value: ..., traceback: ..." of the pending error, which is cleared.
std::string describe_pending_error();

// Message of a panic whose payload carries no text.
inline constexpr const char* FOREIGN_PANIC_MESSAGE = "panic from vessik_py native code";

// Runs the body of an entry point from Python. Its result is returned as a new
// reference; its error, or any C++ exception (a panic), is raised and NULL
// returned. Whatever the body held (such as the claim on an instance) is
// released before the exception is raised.
template <class Body>
PyObject* entry_point(Body&& body) noexcept {
    try {
        std::optional<PyError> failure;
        try {
            PyResult<PyRef> outcome = body();
            if (outcome) return (*outcome).release();
            failure.emplace(std::move(outcome).error());
        } catch (const std::exception& panic) {
            failure.emplace(PyError::panic(panic.what()));
        } catch (...) {
            failure.emplace(PyError::panic(FOREIGN_PANIC_MESSAGE));
        }
        std::move(*failure).restore();
    } catch (...) {
        abort_at_ffi_boundary();
    }
    return nullptr;
}

// For the slots that have no way to report an error (deallocation).
template <class Body>
void without_unwinding(Body&& body) noexcept {
    try {
        body();
    } catch (...) {
        abort_at_ffi_boundary();
    }
}

}  // namespace vessik::py
