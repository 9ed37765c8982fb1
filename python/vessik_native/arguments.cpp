#include "vessik_native/arguments.hpp"

#include <algorithm>
#include <string>

namespace vessik::py {

namespace {

std::string named(const Parameters& parameters, std::string_view what) {
    return std::string(parameters.method) + "() " + std::string(what);
}

// "1 thing", "2 things".
std::string count(std::size_t n, std::string_view thing) {
    return std::to_string(n) + " " + std::string(thing) + (n == 1 ? "" : "s");
}

// The parameter `name` stands for, or names.size().
std::size_t index_of(const Parameters& parameters, PyObject* name) {
    for (std::size_t i = 0; i < parameters.names.size(); ++i)
        if (PyUnicode_CompareWithASCIIString(name, parameters.names[i]) == 0) return i;
    return parameters.names.size();
}

}  // namespace

std::optional<PyError> bind_arguments(const Parameters& parameters, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames, std::span<PyObject*> bound) {
    const auto given = static_cast<std::size_t>(nargs);
    if (given > parameters.positional)
        return PyError::type_error(named(parameters, "takes " + count(parameters.positional, "positional argument") +
                                                         " but " + std::to_string(given) +
                                                         (given == 1 ? " was given" : " were given")));
    std::fill(bound.begin(), bound.end(), nullptr);
    std::copy(args, args + nargs, bound.begin());
    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, k);
        const std::size_t i = index_of(parameters, name);
        if (i == parameters.names.size()) {
            const char* text = PyUnicode_AsUTF8(name);
            if (text == nullptr) return PyError::fetch();
            return PyError::type_error(named(parameters, "got an unexpected keyword argument '" + std::string(text) + "'"));
        }
        if (bound[i] != nullptr)
            return PyError::type_error(named(parameters, "got multiple values for argument '" +
                                                             std::string(parameters.names[i]) + "'"));
        bound[i] = args[nargs + k];
    }
    for (std::size_t i = 0; i < bound.size(); ++i) {
        if (bound[i] != nullptr) continue;
        if (i < parameters.positional)
            return PyError::type_error(named(parameters, "missing required argument '" +
                                                             std::string(parameters.names[i]) + "'"));
        bound[i] = Py_None;
    }
    return std::nullopt;
}

}  // namespace vessik::py
