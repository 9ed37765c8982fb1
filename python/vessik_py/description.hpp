// vessik_py's binding of a description (shared/description.hpp): the claim
// on the instance, and the entry point CPython calls.
#pragma once

#include "shared/description.hpp"
#include "vessik_py/hdc_client_type.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <type_traits>
#include <utility>

namespace vessik::py {

// Exclusive use of an instance for one call. A second call while one runs is
// refused, never queued. With the interpreter lock a call holds it to its
// end, so only a call from inside a call meets the refusal; on a free-threaded
// CPython another thread's call on the same instance meets it too.
class Claim {
public:
    static PyResult<Claim> take(PyObject* self) {
        PyRef instance = PyRef::borrow(self);
        Py_ssize_t free = 0;
        if (!as_hdc_client(self)->borrow_flag.compare_exchange_strong(free, -1))
            return PyError::runtime_error("Already borrowed");
        return Claim(std::move(instance));
    }

    Claim(Claim&&) noexcept = default;
    Claim& operator=(Claim&&) = delete;
    // Free the flag first, then drop the reference that kept the instance alive.
    ~Claim() {
        if (instance_) as_hdc_client(instance_.get())->borrow_flag.store(0);
    }

    BlockingHdcClient& client() { return as_hdc_client(instance_.get())->client; }

private:
    explicit Claim(PyRef instance) : instance_(std::move(instance)) {}

    PyRef instance_;
};

// Everything made from one description. `D` is the description itself, so
// each method gets an entry point of its own with no table to look up.
template <const auto& D>
class Binding {
    static constexpr std::size_t COUNT = std::tuple_size_v<std::remove_cvref_t<decltype(D.parameters)>>;
    static_assert(COUNT <= MAX_PARAMETERS);

    static constexpr auto NAMES = std::apply(
        [](const auto&... parameter) { return std::array<std::string_view, COUNT>{parameter.name...}; }, D.parameters);

    static constexpr auto DOCS = std::apply(
        [](const auto&... parameter) { return std::array<std::string_view, COUNT>{parameter.doc...}; }, D.parameters);

    static constexpr auto LEFT_OUT_OK = std::apply(
        [](const auto&... parameter) { return std::array<bool, COUNT>{parameter.optional...}; }, D.parameters);

    static constexpr std::size_t REQUIRED = [] {
        std::size_t required = 0;
        while (required < COUNT && !LEFT_OUT_OK[required]) ++required;
        return required;
    }();
    // The parameters that may be left out all come after those that may not.
    static_assert(std::ranges::all_of(LEFT_OUT_OK.begin() + REQUIRED, LEFT_OUT_OK.end(), std::identity{}));

    // The parameter names as interned str, made at the first call with keywords.
    static inline std::array<PyObject*, COUNT> interned_{};

public:
    static Signature signature() { return {D.name, NAMES, interned_, REQUIRED}; }

    // Made once and kept for the life of the process.
    static const char* docstring(std::string_view title, std::string_view first) {
        static const std::string doc = raw_docstring(title, first, signature(), {D.summary, DOCS, D.sections});
        return doc.c_str();
    }

    // Converts the bound arguments in parameter order; a failure names its parameter.
    static auto convert_arguments(const BoundArguments& bound) {
        return detail::convert_in_order(bound, D.parameters, std::make_index_sequence<COUNT>{});
    }

    // METH_FASTCALL | METH_KEYWORDS: bind, claim, convert, call; the claim is
    // dropped on every way out.
    static PyObject* fast_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return entry_point([&]() -> PyResult<PyRef> {
            auto bound = bind_fast_call(signature(), args, nargs, kwnames);
            if (!bound) return std::move(bound).error();
            auto claim = Claim::take(self);
            if (!claim) return std::move(claim).error();
            auto converted = convert_arguments(*bound);
            if (!converted) return std::move(converted).error();
            return std::apply([&](auto&... arguments) { return D.call(claim->client(), arguments...); }, *converted);
        });
    }

    // METH_NOARGS: CPython itself refuses any argument.
    static PyObject* no_arguments(PyObject* self, PyObject*) {
        return entry_point([&]() -> PyResult<PyRef> {
            auto claim = Claim::take(self);
            if (!claim) return std::move(claim).error();
            return D.call(claim->client());
        });
    }

    static PyMethodDef definition() {
        const char* doc = docstring(D.name, "$self");
        if constexpr (COUNT == 0)
            return {D.name, no_arguments, METH_NOARGS, doc};
        else
            return {D.name, as_cfunction(fast_call), METH_FASTCALL | METH_KEYWORDS, doc};
    }

private:
    using FastCallFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

    // PyMethodDef stores every kind of C function as PyCFunction; the flags tell
    // CPython the real signature. Going through void (*)() keeps -Wcast-function-type quiet.
    static PyCFunction as_cfunction(FastCallFunction function) {
        return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
    }
};

}  // namespace vessik::py
