#include "shared/binder.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace vessik::py {

namespace {

std::string quoted(std::string_view name) {
    std::string out(1, '\'');
    out.append(name);
    out += '\'';
    return out;
}

// 'a' / 'a' and 'b' / 'a', 'b', and 'c'
std::string name_list(const std::vector<std::string_view>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += quoted(names[i]);
    }
    return out;
}

// A keyword name fit for a message, even when it cannot be encoded strictly.
std::string keyword_display(PyObject* name) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr;
    if (utf8 != nullptr) return std::string(utf8, static_cast<std::size_t>(size));
    PyErr_Clear();
    PyRef as_str = PyRef::steal(PyObject_Str(name));
    PyRef encoded =
        as_str ? PyRef::steal(PyUnicode_AsEncodedString(as_str.get(), "utf-8", "backslashreplace")) : PyRef();
    if (!encoded) {
        PyErr_Clear();
        return "<unprintable>";
    }
    return std::string(PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
}

// Makes the signature's interned names the first time a call passes keywords.
std::optional<PyError> intern_names(const Signature& signature) {
    for (std::size_t i = 0; i < signature.parameters.size(); ++i) {
        std::atomic_ref<PyObject*> slot(signature.interned[i]);
        if (slot.load(std::memory_order_acquire) != nullptr) continue;
        const std::string_view name = signature.parameters[i];
        PyObject* str = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
        if (str == nullptr) return PyError::fetch();
        PyUnicode_InternInPlace(&str);
        // Another thread may have made the same name meanwhile: its str stays.
        PyObject* expected = nullptr;
        if (!slot.compare_exchange_strong(expected, str, std::memory_order_acq_rel)) Py_DECREF(str);
    }
    return std::nullopt;
}

// The parameter that a keyword names, as CPython's own argument parsing finds
// it: the interned names by pointer first (keyword names in source code are
// interned, so this nearly always hits), then by value for a name made at
// run time.
std::optional<std::size_t> find_parameter(const Signature& signature, PyObject* name) {
    const auto interned = [&](std::size_t i) {
        return std::atomic_ref<PyObject*>(signature.interned[i]).load(std::memory_order_acquire);
    };
    const std::size_t count = signature.interned.size();
    for (std::size_t i = 0; i < count; ++i)
        if (interned(i) == name) return i;
    if (!PyUnicode_Check(name)) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i)
        if (PyUnicode_Compare(name, interned(i)) == 0) return i;
    return std::nullopt;
}

}  // namespace

class Binder {
public:
    explicit Binder(const Signature& signature) : signature_(signature) {}

    std::optional<PyError> positional(PyObject* const* args, std::size_t count) {
        const std::size_t max = std::min(signature_.parameters.size(), signature_.positional);
        if (count > max) {
            const std::string verb = count == 1 ? "was" : "were";
            const std::string given = std::to_string(count) + " " + verb + " given";
            if (signature_.required == max)
                return fail(" takes " + std::to_string(max) + " positional arguments but " + given);
            return fail(" takes from " + std::to_string(signature_.required) + " to " + std::to_string(max) +
                        " positional arguments but " + given);
        }
        for (std::size_t i = 0; i < count; ++i) bound_.slots_[i] = args[i];
        return std::nullopt;
    }

    std::optional<PyError> keyword(PyObject* name, PyObject* value) {
        const auto index = find_parameter(signature_, name);
        if (!index) return fail(" got an unexpected keyword argument " + quoted(keyword_display(name)));
        if (bound_.slots_[*index] != nullptr)
            return fail(" got multiple values for argument " + quoted(signature_.parameters[*index]));
        bound_.slots_[*index] = value;
        return std::nullopt;
    }

    PyResult<BoundArguments> finish() {
        std::vector<std::string_view> missing;
        for (std::size_t i = 0; i < signature_.required; ++i)
            if (bound_.slots_[i] == nullptr) missing.push_back(signature_.parameters[i]);
        if (!missing.empty()) {
            const char* word = missing.size() == 1 ? " argument: " : " arguments: ";
            return fail(" missing " + std::to_string(missing.size()) + " required positional" + word +
                        name_list(missing));
        }
        if (signature_.absent_is_false)
            for (std::size_t i = signature_.required; i < signature_.parameters.size(); ++i)
                if (bound_.slots_[i] == nullptr) bound_.slots_[i] = Py_False;
        return bound_;
    }

private:
    PyError fail(const std::string& rest) const {
        std::string message(signature_.owner);
        message += '.';
        message += signature_.method;
        message += "()";
        message += rest;
        return PyError::type_error(std::move(message));
    }

    const Signature& signature_;
    BoundArguments bound_;
};

PyResult<BoundArguments> bind_fast_call(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
    Binder binder(signature);
    if (auto error = binder.positional(args, static_cast<std::size_t>(nargs))) return std::move(*error);
    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (keywords > 0)
        if (auto error = intern_names(signature)) return std::move(*error);
    for (Py_ssize_t i = 0; i < keywords; ++i)
        if (auto error = binder.keyword(PyTuple_GET_ITEM(kwnames, i), args[nargs + i])) return std::move(*error);
    return binder.finish();
}

PyResult<BoundArguments> bind_tuple_and_dict(const Signature& signature, PyObject* args, PyObject* kwargs) {
    Binder binder(signature);
    if (auto error = binder.positional(PySequence_Fast_ITEMS(args), static_cast<std::size_t>(PyTuple_GET_SIZE(args))))
        return std::move(*error);
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0)
        if (auto error = intern_names(signature)) return std::move(*error);
    Py_ssize_t position = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    while (kwargs != nullptr && PyDict_Next(kwargs, &position, &name, &value))
        if (auto error = binder.keyword(name, value)) return std::move(*error);
    return binder.finish();
}

}  // namespace vessik::py
