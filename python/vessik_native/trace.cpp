/*
 * Writes records through Python's logging for finished calls and single packets. set_loggers
 * stores the loggers, their bound isEnabledFor methods and the two levels in globals that
 * CallTrace reads; packet and record build the arguments, and log makes the Python call. Errors
 * met while building or logging a record are cleared, so they don't reach the traced call. The
 * clock starts in the constructor, so a trace must be made as its call starts.
 */
#include "vessik_native/trace.hpp"

#include "shared/published.hpp"

namespace vessik::py {

namespace {

// Set by the package as it is imported, read by every call's trace. The
// bound isEnabledFor and its level are made once: the one question every
// call asks stays cheap.
Published call_logger;
Published wire_logger;
Published call_enabled;
Published wire_enabled;
Published debug_level;
Published wire_level;

// A null method means set_loggers has not run yet, and tracing counts as off.
bool enabled(PyObject* is_enabled_for, PyObject* level) {
    if (is_enabled_for == nullptr) return false;
    PyRef answer = PyRef::steal(PyObject_CallOneArg(is_enabled_for, level));
    if (!answer) {
        // A logger that cannot answer is left alone: tracing must not fail a call.
        PyErr_Clear();
        return false;
    }
    // Only the True object itself counts; another truthy answer, such as 1, is taken as no.
    return answer.get() == Py_True;
}

// A text fit for a log line: replies are cut to this much.
constexpr std::size_t SHOWN = 200;

// The cut is made in bytes and can split a character, which "replace" turns into U+FFFD instead of
// an error: 199 ASCII bytes followed by a two-byte letter give 199 characters and one U+FFFD.
PyRef shown(std::string_view text) {
    const std::size_t size = std::min(text.size(), SHOWN);
    PyRef str = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(size), "replace"));
    if (!str) PyErr_Clear();
    return str;
}

// Amounts to logger.log(level, format, *args, extra=extra). A null along the way leaves done
// empty, and the error is cleared once at the end. The % formatting is left to logging.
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
    // Everything is fetched before anything is stored, so a failure leaves the earlier loggers in
    // place.
    if (!calls_enabled || !wires_enabled || !debug || !lowest) return PyError::fetch();
    call_logger.set(calls);
    wire_logger.set(wire);
    call_enabled.set(calls_enabled.get());
    wire_enabled.set(wires_enabled.get());
    debug_level.set(debug.get());
    wire_level.set(lowest.get());
    return PyRef::borrow(Py_None);
}

bool CallTrace::wanted() { return enabled(call_enabled.get(), debug_level.get()); }

// The wire logger is asked once, here; enabling it later does not affect a call already traced.
CallTrace::CallTrace(std::string object)
    : object_(std::move(object)),
      wire_(enabled(wire_enabled.get(), wire_level.get())),
      start_(std::chrono::steady_clock::now()) {}

void CallTrace::packet(bool sent, std::string_view payload) {
    // Kept even when packets are not logged, because record names the call by it.
    if (sent && command_.empty()) command_ = payload;
    if (!wire_) return;
    PyRef text = shown(payload);
    if (!text) return;
    PyRef args = PyRef::steal(Py_BuildValue("(ssnO)", object_.c_str(), sent ? "sent" : "received",
                                            static_cast<Py_ssize_t>(payload.size()), text.get()));
    // logging turns these keys into attributes of the record and refuses names it already uses;
    // the prefix avoids a clash. The byte count is that of the whole payload, not of the cut text.
    PyRef extra = PyRef::steal(Py_BuildValue("{s:s,s:s,s:n}", "vessik_object", object_.c_str(), "vessik_direction",
                                             sent ? "sent" : "received", "vessik_bytes",
                                             static_cast<Py_ssize_t>(payload.size())));
    if (args && extra)
        log(wire_logger.get(), WIRE_LEVEL, "%s %s %d bytes: %r", args.get(), extra.get());
    else
        PyErr_Clear();
}

void CallTrace::record(std::string_view call, PyObject* error) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    PyRef outcome = error != nullptr ? PyRef::steal(PyObject_Repr(error)) : PyRef::steal(PyUnicode_FromString("ok"));
    // A call that ended before sending a packet is shown by the caller's text instead.
    PyRef command = shown(command_.empty() ? call : std::string_view(command_));
    if (!outcome || !command) {
        PyErr_Clear();
        return;
    }
    PyRef args = PyRef::steal(Py_BuildValue("(sOdO)", object_.c_str(), command.get(), seconds, outcome.get()));
    PyRef extra =
        PyRef::steal(Py_BuildValue("{s:s,s:O,s:d,s:O}", "vessik_object", object_.c_str(), "vessik_command",
                                   command.get(), "vessik_seconds", seconds, "vessik_outcome", outcome.get()));
    if (args && extra)
        log(call_logger.get(), 10, "%s %r: %.3f s, %s", args.get(), extra.get());
    else
        PyErr_Clear();
}

}  // namespace vessik::py
