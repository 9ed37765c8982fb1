#include "shared/conversions.hpp"

#include <cstring>

#include "client/rules/utf8.hpp"

namespace vessik::py {

namespace {

// The fixed words of "'{type}' object cannot be converted to '{target}'".
constexpr const char* STR_TARGET = "str";
constexpr const char* BOOL_TARGET = "bool";
constexpr const char* SEQUENCE_TARGET = "Sequence";

std::string utf8_or(PyObject* text, const char* placeholder) {
    Py_ssize_t size = 0;
    const char* utf8 = text != nullptr ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        return placeholder;
    }
    return std::string(utf8, static_cast<std::size_t>(size));
}

std::string str_or(PyObject* object, const char* placeholder) {
    PyRef text = PyRef::steal(PyObject_Str(object));
    return utf8_or(text.get(), placeholder);
}

std::string type_name(PyObject* object) {
    PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(object)));
    return utf8_or(name.get(), "<failed to extract type name>");
}

PyError conversion_failure(PyObject* object, const char* target) {
    std::string message(1, '\'');
    message += type_name(object);
    message += "' object cannot be converted to '";
    message += target;
    message += '\'';
    return PyError::type_error(std::move(message));
}

bool is_str(PyObject* object, const char* expected) {
    return object != nullptr && PyUnicode_Check(object) && PyUnicode_CompareWithASCIIString(object, expected) == 0;
}

// numpy's bool scalars are accepted by name, without importing numpy.
bool is_numpy_bool(PyTypeObject* type) {
    PyRef module = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    if (!module) PyErr_Clear();
    if (!is_str(module.get(), "numpy")) return false;
    PyRef name = PyRef::steal(PyType_GetName(type));
    if (!name) PyErr_Clear();
    return is_str(name.get(), "bool_") || is_str(name.get(), "bool");
}

}  // namespace

PyRef new_str(std::string_view text) {
    const auto size = static_cast<Py_ssize_t>(text.size());
    if (is_ascii(text)) {
        // The usual case: a compact ASCII str filled directly costs a fraction of the decoder.
        PyRef str = PyRef::steal(PyUnicode_New(size, 127));
        if (!str) python_api_call_failed();
        std::memcpy(PyUnicode_1BYTE_DATA(str.get()), text.data(), text.size());
        return str;
    }
    PyRef str = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), size, nullptr));
    if (!str) python_api_call_failed();
    return str;
}

PyResult<std::string_view> to_text(PyObject* object) {
    if (!PyUnicode_Check(object)) return conversion_failure(object, STR_TARGET);
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
    if (utf8 == nullptr) return PyError::fetch();
    return std::string_view(utf8, static_cast<std::size_t>(size));
}

PyResult<bool> to_flag(PyObject* object) {
    if (PyBool_Check(object)) return object == Py_True;
    PyTypeObject* type = Py_TYPE(object);
    if (!is_numpy_bool(type)) return conversion_failure(object, BOOL_TARGET);
    inquiry truth = type->tp_as_number != nullptr ? type->tp_as_number->nb_bool : nullptr;
    if (truth == nullptr)
        return PyError::type_error("object of type '" +
                                   str_or(reinterpret_cast<PyObject*>(type), "<unprintable type>") +
                                   "' does not define a '__bool__' conversion");
    const int value = truth(object);
    if (value < 0) return PyError::fetch();
    return value != 0;
}

PyResult<std::optional<std::string_view>> to_optional_text(PyObject* object) {
    if (object == Py_None) return std::optional<std::string_view>();
    auto text = to_text(object);
    if (!text) return std::move(text).error();
    return std::optional<std::string_view>(*text);
}

PyResult<std::vector<std::string>> to_texts(PyObject* object) {
    if (PyUnicode_Check(object)) return PyError::type_error("'str' object cannot be converted to a list of str");
    if (!PySequence_Check(object)) return conversion_failure(object, SEQUENCE_TARGET);

    std::vector<std::string> texts;
    // The size is only a hint for the allocation; a sequence without one is still iterated.
    const Py_ssize_t size = PySequence_Size(object);
    if (size < 0)
        PyErr_Clear();
    else
        texts.reserve(static_cast<std::size_t>(size));

    PyRef iterator = PyRef::steal(PyObject_GetIter(object));
    if (!iterator) return PyError::fetch();
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        auto text = to_text(item.get());
        if (!text) return std::move(text).error();
        texts.emplace_back(*text);
    }
    if (PyErr_Occurred() != nullptr) return PyError::fetch();
    return texts;
}

PyError argument_error(PyError error, std::string_view name) {
    PyObject* value = error.value();
    if (Py_TYPE(value) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) return error;
    PyError reworded =
        PyError::type_error("argument '" + std::string(name) + "': " + str_or(value, "<exception str() failed>"));
    reworded.set_cause(PyRef::steal(PyException_GetCause(value)));
    return reworded;
}

PyResult<PyRef> to_python(Result<std::string>&& outcome) {
    if (!outcome) return PyError::from_hdc(outcome.error());
    return new_str(outcome.value());
}

PyResult<PyRef> to_python(Status&& outcome) {
    if (!outcome) return PyError::from_hdc(outcome.error());
    return PyRef::borrow(Py_None);
}

}  // namespace vessik::py
