#include "shared/str_sink.hpp"

#include <algorithm>
#include <cstring>

#include "shared/errors.hpp"

namespace vessik::py {

namespace {

constexpr std::size_t FIRST_CAPACITY = 64 * 1024;

char* ascii_data(PyObject* str) { return reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(str)); }

}  // namespace

void StrSink::grow_str(std::size_t capacity) {
    if (!str_) {
        str_ = PyRef::steal(PyUnicode_New(static_cast<Py_ssize_t>(capacity), 127));
        if (!str_) python_api_call_failed();
    } else {
        // Resizes in place: the str is fresh, unshared, not interned and unhashed.
        PyObject* object = str_.release();
        const bool resized = PyUnicode_Resize(&object, static_cast<Py_ssize_t>(capacity)) == 0;
        str_ = PyRef::steal(object);  // on failure the old object is still ours
        if (!resized) python_api_call_failed();
    }
    // Large blocks have a mapping of their own, so growing one is a remap, not a copy.
    capacity_ = capacity;
}

char* StrSink::prepare(std::size_t n) {
    if (!ascii_) return text_.prepare(n);
    // Even an empty reply is handed a valid pointer.
    if (!str_ || capacity_ - size_ < n) grow_str(std::max({size_ + n, 2 * capacity_, FIRST_CAPACITY}));
    return ascii_data(str_.get()) + size_;
}

void StrSink::commit(std::size_t n, bool ascii) {
    if (!ascii_) return text_.commit(n);
    if (ascii) {
        size_ += n;
        return;
    }
    // The new bytes are still in the str's storage: move everything over.
    std::memcpy(text_.prepare(size_ + n), ascii_data(str_.get()), size_ + n);
    text_.commit(size_ + n);
    str_ = PyRef();
    capacity_ = size_ = 0;
    ascii_ = false;
}

PyRef StrSink::take() {
    if (!ascii_) return text_.take();
    if (!str_ || size_ == 0) {
        PyRef empty = PyRef::steal(PyUnicode_New(0, 0));
        if (!empty) python_api_call_failed();
        return empty;
    }
    if (size_ < FIRST_CAPACITY) {
        // A short text gets an exact-size object rather than a shrunk large one.
        PyRef exact = PyRef::steal(PyUnicode_New(static_cast<Py_ssize_t>(size_), 127));
        if (!exact) python_api_call_failed();
        std::memcpy(ascii_data(exact.get()), ascii_data(str_.get()), size_);
        return exact;
    }
    PyObject* object = str_.release();
    const bool resized = PyUnicode_Resize(&object, static_cast<Py_ssize_t>(size_)) == 0;
    PyRef text = PyRef::steal(object);
    if (!resized) python_api_call_failed();
    return text;
}

}  // namespace vessik::py
