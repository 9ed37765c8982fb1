// Python objects to the values the blocking client takes, and its results back
// to Python objects.
#pragma once

#include "binder.hpp"
#include "errors.hpp"
#include "str_sink.hpp"
#include "target_list_sink.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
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

namespace detail {

template <class T>
bool convert_into(T& slot, PyResult<T> converted, std::string_view name, std::optional<PyError>& failure) {
    if (!converted) {
        failure.emplace(argument_error(std::move(converted).error(), name));
        return false;
    }
    slot = *std::move(converted);
    return true;
}

template <class... Ts, std::size_t... I>
PyResult<std::tuple<Ts...>> convert_in_order(const BoundArguments& bound, const Signature& signature,
                                             std::index_sequence<I...>, PyResult<Ts> (*... convert)(PyObject*)) {
    std::tuple<Ts...> values;
    std::optional<PyError> failure;
    // The fold stops at the first failure: later arguments are not looked at.
    (convert_into(std::get<I>(values), convert(bound[I]), signature.parameters[I], failure) && ...);
    if (failure) return std::move(*failure);
    return values;
}

}  // namespace detail

// Converts the bound arguments in parameter order, one converter per parameter.
template <class... Ts>
PyResult<std::tuple<Ts...>> convert_arguments(const BoundArguments& bound, const Signature& signature,
                                              PyResult<Ts> (*... convert)(PyObject*)) {
    return detail::convert_in_order(bound, signature, std::index_sequence_for<Ts...>{}, convert...);
}

// A str of UTF-8 text; panics if the interpreter cannot make it.
PyRef new_str(std::string_view text);

// Results of the blocking client: a str, a list of str, or None; an HdcError
// becomes RuntimeError with its message.
PyResult<PyRef> to_python(Result<std::string>&& outcome);
PyResult<PyRef> to_python(Status&& outcome);
// list_targets, shell and hilog: the result already sits in what `output` returns.
PyResult<PyRef> to_python(Status&& outcome, TargetListSink& output);
PyResult<PyRef> to_python(Status&& outcome, StrSink& output);

}  // namespace vessik::py
