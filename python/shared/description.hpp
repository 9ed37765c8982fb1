// One description per method: its name, its parameters with their converters,
// its docstring and the call it makes. Both faces' methods are made from
// descriptions of this shape (catalogue.hpp): the binder's signature, the raw
// docstring with its text signature and the entry point CPython calls.
#pragma once

#include "shared/binder.hpp"
#include "shared/conversions.hpp"
#include "shared/errors.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace vessik::py {

template <class T>
struct Parameter {
    std::string_view name;
    PyResult<T> (*convert)(PyObject*);
    bool optional;              // may be left out, and is then False
    std::string_view doc;       // its line in the docstring's Args section
    bool keyword_only = false;  // may be given by name only (the managed face's flags)
};

constexpr Parameter<std::string_view> text(std::string_view name, std::string_view doc = {}) {
    return {name, to_text, false, doc};
}
constexpr Parameter<std::optional<std::string_view>> text_or_none(std::string_view name, std::string_view doc) {
    return {name, to_optional_text, false, doc};
}
constexpr Parameter<std::vector<std::string>> texts(std::string_view name, std::string_view doc) {
    return {name, to_texts, false, doc};
}
constexpr Parameter<bool> flag(std::string_view name, std::string_view doc) { return {name, to_flag, true, doc}; }

template <class... Ts>
constexpr std::tuple<Parameter<Ts>...> parameters(Parameter<Ts>... each) {
    return {each...};
}

// `call` takes the converted arguments in parameter order (after the
// instance's client, for a method) and returns the Python result. The
// docstring is the summary line, the Args section made from the parameters'
// lines, and then `sections` (Returns, Example).
template <class Call, class... Ts>
struct Description {
    const char* name;
    std::tuple<Parameter<Ts>...> parameters;
    std::string_view summary;
    std::string_view sections;
    Call call;
};

template <class Call, class... Ts>
constexpr Description<Call, Ts...> describe(const char* name, std::tuple<Parameter<Ts>...> parameters,
                                            std::string_view summary, std::string_view sections, Call call) {
    return {name, parameters, summary, sections, call};
}

struct DocText {
    std::string_view summary;
    std::span<const std::string_view> parameter_docs;  // one per parameter; an empty one is left out
    std::string_view sections;
};

// "{title}({first, }a, b=False)\n--\n\n" and the docstring: CPython splits the
// text signature off as __text_signature__ and shows the rest as __doc__.
std::string raw_docstring(std::string_view title, std::string_view first, const Signature& signature,
                          const DocText& text);

namespace detail {

template <class T>
bool convert_into(T& slot, const Parameter<T>& parameter, PyObject* object, std::optional<PyError>& failure) {
    auto converted = parameter.convert(object);
    if (!converted) {
        failure.emplace(argument_error(std::move(converted).error(), parameter.name));
        return false;
    }
    slot = *std::move(converted);
    return true;
}

template <class... Ts, std::size_t... I>
PyResult<std::tuple<Ts...>> convert_in_order(const BoundArguments& bound,
                                             const std::tuple<Parameter<Ts>...>& parameters,
                                             std::index_sequence<I...>) {
    std::tuple<Ts...> values;
    std::optional<PyError> failure;
    // The fold stops at the first failure: later arguments are not looked at.
    (convert_into(std::get<I>(values), std::get<I>(parameters), bound[I], failure) && ...);
    if (failure) return std::move(*failure);
    return values;
}

}  // namespace detail

}  // namespace vessik::py
