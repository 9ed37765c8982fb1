// Python objects to the values the blocking client takes, and its results back
// to Python objects.
#pragma once

#include "shared/errors.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/result.hpp"

namespace vessik::py {

// A str (or subclass) as UTF-8. The view lives as long as the str object.
PyResult<std::string_view> to_text(PyObject* object);
// Exactly bool, or a numpy bool.
PyResult<bool> to_flag(PyObject* object);
// None, or a text.
PyResult<std::optional<std::string_view>> to_optional_text(PyObject* object);
// A sequence of str, but not a str itself.
PyResult<std::vector<std::string>> to_texts(PyObject* object);

// A conversion failure of parameter `name`: an exact TypeError is reworded as
// "argument '{name}': {message}", keeping its cause; anything else goes unchanged.
PyError argument_error(PyError error, std::string_view name);

// A str of UTF-8 text; panics if the interpreter cannot make it.
PyRef new_str(std::string_view text);

// Results of the blocking client: a str, a list of str, or None; an HdcError
// becomes RuntimeError with its message.
PyResult<PyRef> to_python(Result<std::string>&& outcome);
PyResult<PyRef> to_python(Status&& outcome);

// list_targets, shell and hilog: the result already sits in `output`
// (a TargetListSink or a StrSink).
template <class Sink>
PyResult<PyRef> to_python(Status&& outcome, Sink& output) {
    if (!outcome) return PyError::from_hdc(outcome.error());
    return output.take();
}

}  // namespace vessik::py
