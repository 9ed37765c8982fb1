// Binds a C method's vectorcall arguments as Python binds those of
// `def method(self, <positional...>, *, <keyword-only...>)`, for the methods
// of the vessik package that are written here rather than in Python.
#pragma once

#include "shared/errors.hpp"

#include <cstddef>
#include <optional>
#include <span>

namespace vessik::py {

// The parameters' names: the first `positional` may be given by position or
// by name and must be given; the rest only by name, None when not given.
struct Parameters {
    const char* method;
    std::span<const char* const> names;
    std::size_t positional;
};

// Fills `bound` (one borrowed object per name) or says what is wrong, in Python's words.
std::optional<PyError> bind_arguments(const Parameters& parameters, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames, std::span<PyObject*> bound);

}  // namespace vessik::py
