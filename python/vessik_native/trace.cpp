#include "vessik_native/trace.hpp"

#include <utility>

namespace vessik::py {

namespace {

// Kept until the process ends, like the module. The bound isEnabledFor and
// its level are made once: the one question every call asks stays cheap.
PyObject* call_logger = nullptr;
PyObject* wire_logger = nullptr;
PyObject* call_enabled = nullptr;
PyObject* wire_enabled = nullptr;
PyObject* debug_level = nullptr;
PyObject* wire_level = nullptr;

bool enabled(PyObject* is_enabled_for, PyObject* level) {
    if (is_enabled_for == nullptr) return false;
    PyRef answer = PyRef::steal(PyObject_CallOneArg(is_enabled_for, level));
    if (!answer) {
        // A logger that cannot answer is left alone: tracing must not fail a call.
        PyErr_Clear();
        return false;
    }
    return answer.get() == Py_True;
}

// A text fit for a log line: replies are cut to this much.
constexpr std::size_t SHOWN = 200;

PyRef shown(std::string_view text) {
    const std::size_t size = std::min(text.size(), SHOWN);
    PyRef str = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(size), "replace"));
    if (!str) PyErr_Clear();
    return str;
}

void log(PyObject* logger, int level, const char* format, PyObject* args, PyObject* extra) {
    PyRef method = PyRef::steal(PyObject_GetAttrString(logger, "log"));
    PyRef head = PyRef::steal(Py_BuildValue("(is)", level, format));
    PyRef all = method && head && args ? PyRef::steal(PySequence_Concat(head.get(), args)) : PyRef();
    PyRef keywords = PyRef::steal(Py_BuildValue("{s:O}", "extra", extra));
    PyRef done = all && keywords ? PyRef::steal(PyObject_Call(method.get(), all.get(), keywords.get())) : PyRef();
    if (!done) PyErr_Clear();
}

}  // namespace

PyResult<PyRef> set_loggers(PyObject* calls, PyObject* wire) {
    PyRef calls_enabled = PyRef::steal(PyObject_GetAttrString(calls, "isEnabledFor"));
    PyRef wires_enabled = PyRef::steal(PyObject_GetAttrString(wire, "isEnabledFor"));
    PyRef debug = PyRef::steal(PyLong_FromLong(10));
    PyRef lowest = PyRef::steal(PyLong_FromLong(WIRE_LEVEL));
    if (!calls_enabled || !wires_enabled || !debug || !lowest) return PyError::fetch();
    for (PyObject** slot : {&call_logger, &wire_logger, &call_enabled, &wire_enabled, &debug_level, &wire_level})
        Py_XDECREF(std::exchange(*slot, nullptr));
    call_logger = PyRef::borrow(calls).release();
    wire_logger = PyRef::borrow(wire).release();
    call_enabled = calls_enabled.release();
    wire_enabled = wires_enabled.release();
    debug_level = debug.release();
    wire_level = lowest.release();
    return PyRef::borrow(Py_None);
}

bool CallTrace::wanted() { return enabled(call_enabled, debug_level); }

CallTrace::CallTrace(std::string object)
    : object_(std::move(object)), wire_(enabled(wire_enabled, wire_level)), start_(std::chrono::steady_clock::now()) {}

void CallTrace::packet(bool sent, std::string_view payload) {
    if (sent && command_.empty()) command_ = payload;
    if (!wire_) return;
    PyRef text = shown(payload);
    if (!text) return;
    PyRef args = PyRef::steal(Py_BuildValue("(ssnO)", object_.c_str(), sent ? "sent" : "received",
                                            static_cast<Py_ssize_t>(payload.size()), text.get()));
    PyRef extra = PyRef::steal(Py_BuildValue("{s:s,s:s,s:n}", "vessik_object", object_.c_str(), "vessik_direction",
                                             sent ? "sent" : "received", "vessik_bytes",
                                             static_cast<Py_ssize_t>(payload.size())));
    if (args && extra) log(wire_logger, WIRE_LEVEL, "%s %s %d bytes: %r", args.get(), extra.get());
    else PyErr_Clear();
}

void CallTrace::record(std::string_view call, PyObject* error) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    PyRef outcome = error != nullptr ? PyRef::steal(PyObject_Repr(error)) : PyRef::steal(PyUnicode_FromString("ok"));
    PyRef command = shown(command_.empty() ? call : std::string_view(command_));
    if (!outcome || !command) {
        PyErr_Clear();
        return;
    }
    PyRef args = PyRef::steal(Py_BuildValue("(sOdO)", object_.c_str(), command.get(), seconds, outcome.get()));
    PyRef extra = PyRef::steal(Py_BuildValue("{s:s,s:O,s:d,s:O}", "vessik_object", object_.c_str(), "vessik_command",
                                             command.get(), "vessik_seconds", seconds, "vessik_outcome",
                                             outcome.get()));
    if (args && extra) log(call_logger, 10, "%s %r: %.3f s, %s", args.get(), extra.get());
    else PyErr_Clear();
}

}  // namespace vessik::py
