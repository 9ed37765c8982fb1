// Binds the arguments of a call to the parameters of one Signature. The same
// rules, and the same messages, serve the fast-call methods and __new__.
#pragma once

#include "shared/errors.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace vessik::py {

inline constexpr std::size_t MAX_PARAMETERS = 10;

// The first `positional` parameters may be given by position or by name, the
// rest by name only; the first `required` have no default. vessik_py's
// parameters are all positional-or-keyword with False for a default; the
// managed face leaves a parameter that was not given empty (null), for its
// converter to give the default.
struct Signature {
    std::string_view method;  // messages name it "{owner}.{method}()"
    std::span<const std::string_view> parameters;
    // The parameter names as interned str, one slot each, made on first use
    // and kept for the life of the process.
    std::span<PyObject*> interned;
    std::size_t required;
    std::size_t positional = MAX_PARAMETERS;
    std::string_view owner = "HdcClient";
    bool absent_is_false = true;
};

// One borrowed object per parameter, in parameter order; never empty after a
// successful bind.
class BoundArguments {
public:
    PyObject* operator[](std::size_t index) const { return slots_[index]; }

private:
    friend class Binder;
    std::array<PyObject*, MAX_PARAMETERS> slots_{};
};

// METH_FASTCALL | METH_KEYWORDS: `args` holds the positional arguments, then
// the values of the keywords named in `kwnames`.
PyResult<BoundArguments> bind_fast_call(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames);

// tp_new: a tuple of positional arguments and a dictionary (or NULL) of keywords.
PyResult<BoundArguments> bind_tuple_and_dict(const Signature& signature, PyObject* args, PyObject* kwargs);

}  // namespace vessik::py
