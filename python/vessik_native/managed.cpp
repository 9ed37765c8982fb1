/*
 * Turns Python arguments into values a call owns, and a finished call's output into its Python
 * result or typed error. The converters run first and hand back a PyError instead of a value when
 * an argument is refused; call_options folds the shared keywords into limits, form and check.
 * After the work has run, the result functions read the text or reply, ask the rules for a verdict
 * and build a str, a list or a Completed. The Completed class is state shared by all calls, and
 * completed_result fails until set_completed_type has stored it.
 */
#include "vessik_native/managed.hpp"

#include "shared/published.hpp"

#include <chrono>
#include <cmath>

namespace vessik::py {

namespace {

// Copies the text, so that the value no longer depends on the Python object the view came from.
PyResult<std::string> owned(PyResult<std::string_view> text) {
    if (!text) return std::move(text).error();
    return std::string(*text);
}

PyError value_error(std::string message) {
    return PyError::lazy([] { return PyExc_ValueError; }, std::move(message));
}

// Seconds as a duration (None: none), refusing what no clock can hold.
PyResult<std::optional<Clock::duration>> to_duration(PyObject* object) {
    if (object == Py_None) return std::optional<Clock::duration>();
    const double seconds = PyFloat_AsDouble(object);
    // -1.0 is also a legal argument, so only a pending exception tells a failed conversion from
    // it.
    if (seconds == -1.0 && PyErr_Occurred()) return PyError::fetch();
    // NaN compares false with everything, so the range check below would let it through.
    if (std::isnan(seconds)) return value_error("Invalid value NaN (not a number)");
    // A deadline must fit the clock; a second to spare covers the rounding of so large a double.
    const std::chrono::duration<double> room = TimePoint::max() - Clock::now();
    // Positive infinity is refused here as well.
    if (seconds >= room.count() - 1.0)
        return PyError::lazy([] { return PyExc_OverflowError; }, "timeout value is too large");
    // A negative timeout counts as zero: -5 gives a deadline of now, not one in the past.
    const auto left = std::chrono::duration<double>(std::max(seconds, 0.0));
    return std::optional<Clock::duration>(std::chrono::duration_cast<Clock::duration>(left));
}

// Null means the keyword was left out, which is the same as 'strict'; names other than these two,
// 'ignore' for one, are a ValueError.
PyResult<ReplyForm> to_form(PyObject* errors) {
    if (errors == nullptr) return ReplyForm::Text;
    auto text = to_text(errors);
    if (!text) return std::move(text).error();
    if (*text == "strict") return ReplyForm::Text;
    if (*text == "replace") return ReplyForm::Lenient;
    return value_error("errors must be 'strict' or 'replace', not '" + std::string(*text) + "'");
}

// A str's UTF-8 without a copy for the ASCII strs most output is.
std::string_view utf8_of(PyObject* str) {
    Py_ssize_t size = 0;
    if (PyUnicode_IS_COMPACT_ASCII(str))
        return {static_cast<const char*>(PyUnicode_DATA(str)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(str))};
    // CPython keeps this UTF-8 inside the str, so on either path the view is good only while the
    // str lives.
    const char* data = PyUnicode_AsUTF8AndSize(str, &size);
    if (data == nullptr) python_api_call_failed();
    return {data, static_cast<std::size_t>(size)};
}

// Set by the package as it is imported.
Published completed_type;

}  // namespace

PyResult<std::string> to_owned_text(PyObject* object) { return owned(to_text(object)); }

PyResult<std::string> to_path(PyObject* object) {
    PyRef path = PyRef::steal(PyOS_FSPath(object));
    if (!path) return PyError::fetch();
    // PyOS_FSPath lets bytes through as well as str, so the type still has to be checked.
    if (!PyUnicode_Check(path.get())) return PyError::type_error("a path must be a str or an os.PathLike of str");
    // __fspath__ may have made this str just for us, and it can go when `path` does; hence the
    // copy.
    return owned(to_text(path.get()));
}

PyResult<std::optional<std::string>> to_optional_owned_text(PyObject* object) {
    if (object == nullptr || object == Py_None) return std::optional<std::string>();
    auto text = to_text(object);
    if (!text) return std::move(text).error();
    return std::optional<std::string>(std::string(*text));
}

PyResult<bool> to_flag_or_false(PyObject* object) {
    if (object == nullptr) return false;
    return to_flag(object);
}

PyResult<std::optional<ForwardNode>> to_forward_node(PyObject* object) {
    auto text = to_text(object);
    if (!text) return std::move(text).error();
    auto node = ForwardNode::parse(*text);
    // Nothing was sent: a node that does not parse is the caller's argument.
    if (!node) return value_error(node.error().message());
    return std::optional<ForwardNode>(std::move(node).value());
}

PyResult<std::vector<std::string>> to_paths(PyObject* const* args, Py_ssize_t count) {
    std::vector<std::string> paths;
    paths.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        auto path = to_path(args[i]);
        if (!path) return std::move(path).error();
        paths.push_back(std::move(path).value());
    }
    return paths;
}

PyResult<CallOptions> call_options(const Channel& channel, PyObject* timeout, PyObject* silence, PyObject* errors,
                                   PyObject* check) {
    CallOptions options;
    if (timeout != nullptr) {
        auto limit = to_duration(timeout);
        if (!limit) return std::move(limit).error();
        // The limit becomes a fixed point in time here, so whatever the call does from now on
        // counts against it. None leaves no deadline, just as leaving timeout out does.
        if (*limit) options.limits.deadline = Clock::now() + **limit;
    }
    options.limits.silence = channel.silence;
    // Silence has three cases: left out keeps the channel's setting, None removes the limit for
    // this call, and a number replaces it.
    if (silence != nullptr) {
        auto limit = to_duration(silence);
        if (!limit) return std::move(limit).error();
        options.limits.silence = *limit;
    }
    auto form = to_form(errors);
    if (!form) return std::move(form).error();
    options.form = *form;
    if (check != nullptr) {
        auto flag = to_flag(check);
        if (!flag) return std::move(flag).error();
        options.check = *flag;
    }
    return options;
}

PyResult<std::optional<Clock::duration>> silence_setting(PyObject* object) { return to_duration(object); }

void set_completed_type(PyObject* type) { completed_type.set(type); }

PyResult<PyRef> text_result(Sinks& sinks) {
    PyRef text = sinks.text.take();
    // A missing device is reported as ordinary output, so the text must be judged before it is
    // returned as a result.
    if (output_verdict(utf8_of(text.get())) == Verdict::DeviceNotFound)
        return device_not_found(std::string(utf8_of(text.get())));
    return text;
}

PyResult<PyRef> completed_result(Sinks& sinks, bool check) {
    PyRef text = sinks.text.take();
    const std::string_view output = utf8_of(text.get());
    const auto status = read_exit_status(output, sinks.status_key);
    // The verdict is asked for only when no status was found: a command that finished may print
    // text that looks like the server's report.
    if (!status) {
        if (output_verdict(output) == Verdict::DeviceNotFound) return device_not_found(std::string(output));
        return hdc_error("the command line ended before its exit status was printed");
    }
    // The status line is ASCII: it is as many characters long as it has bytes.
    const Py_ssize_t line = static_cast<Py_ssize_t>(output.size() - status->output_size);
    // The sizes are in bytes but the str is cut in characters, so the line's length is taken off
    // the end. With "é\n" (3 bytes, 2 characters) before a 20-byte status line, 23 - 3 = 20 and 22
    // - 20 = 2 characters stay; cutting at 3 would keep one character of the status line.
    PyRef own = PyRef::steal(PyUnicode_Substring(text.get(), 0, PyUnicode_GET_LENGTH(text.get()) - line));
    if (!own) return PyError::fetch();
    // The error carries the output without its status line, as the Completed would.
    if (check && status->status != 0) return shell_failed(own.get(), status->status);
    PyObject* type = completed_type.get();
    if (type == nullptr) return PyError::runtime_error("vessik._core has no Completed type");
    PyRef completed = PyRef::steal(PyObject_CallFunction(type, "Oi", own.get(), status->status));
    if (!completed) return PyError::fetch();
    return completed;
}

PyResult<PyRef> reply_result(const std::string& reply, Verdict verdict) {
    switch (verdict) {
        case Verdict::Done: return new_str(reply);
        case Verdict::Failed: return command_failed(reply);
        case Verdict::DeviceNotFound: return device_not_found(reply);
    }
    return new_str(reply);
}

PyResult<PyRef> tasks_result(const std::string& reply) {
    // Judged before it is split, or the server's report would come back as a list of tasks.
    if (output_verdict(reply) == Verdict::DeviceNotFound) return device_not_found(reply);
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return PyError::fetch();
    for (const std::string& task : forward_list_tasks(reply))
        if (PyList_Append(list.get(), new_str(task).get()) < 0) return PyError::fetch();
    return list;
}

// Only the first piece is judged; later ones pass unchanged, so the same words further into the
// output stay output.
PyResult<PyRef> stream_piece(PyRef piece, bool first) {
    if (first && output_verdict(utf8_of(piece.get())) == Verdict::DeviceNotFound)
        return device_not_found(std::string(utf8_of(piece.get())));
    return piece;
}

std::string call_name(std::string_view method, const std::string* first_text) {
    std::string name(method);
    name += '(';
    if (first_text != nullptr) {
        // The caller's own text, cut to a length a message can carry.
        constexpr std::size_t SHOWN = 60;
        name += '\'';
        name += first_text->substr(0, SHOWN);
        // A text of exactly 60 is shown whole, without the dots.
        if (first_text->size() > SHOWN) name += "...";
        name += '\'';
    }
    name += ')';
    return name;
}

// Builds the signature CPython reads from a docstring. Names command, timeout, silence and errors
// with required 1 and positional 1 give "($self, command, *, timeout=None, silence=...,
// errors='strict')" after the method's name.
std::string managed_docstring(const char* name, std::span<const std::string_view> names, std::size_t required,
                              std::size_t positional, bool variadic, std::string_view variadic_name,
                              std::string_view doc) {
    std::string raw(name);
    raw += "($self";
    if (variadic) {
        raw += ", *";
        raw += variadic_name;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        raw += ", ";
        // The variadic "*name" already makes what follows keyword-only, and a signature can't hold
        // a second star.
        if (i == positional && !variadic) raw += "*, ";
        raw += names[i];
        if (i < required) continue;
        // Defaults are chosen by name: a new optional parameter whose default isn't False needs
        // its own branch here. Silence shows "..." because leaving it out differs from passing
        // None.
        if (names[i] == "errors")
            raw += "='strict'";
        else if (names[i] == "silence")
            raw += "=...";
        else if (names[i] == "timeout" || names[i] == "args")
            raw += "=None";
        else
            raw += "=False";
    }
    // CPython looks for exactly this ending to split the signature from the text; changed, the
    // whole string would show as the doc.
    raw += ")\n--\n\n";
    raw += doc;
    return raw;
}

// `out` is held by reference across the wait, so it must outlive the task; it is left untouched
// when the reply fails.
Task<Status> into_reply(Task<Result<std::string>> reply, std::string& out) {
    auto outcome = co_await std::move(reply);
    if (!outcome) co_return std::move(outcome).error();
    out = std::move(outcome).value();
    co_return success();
}

}  // namespace vessik::py
