#include "str_sink.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

#include "errors.hpp"

namespace vessik::py {

namespace {

constexpr std::size_t FIRST_CAPACITY = 64 * 1024;
// From here on glibc gives a block a mapping of its own.
constexpr std::size_t HUGE_PAGE_THRESHOLD = 32 * 1024 * 1024;

char* ascii_data(PyObject* str) { return reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(str)); }

// Page faults on fresh memory are most of the cost of a long output; huge
// pages cut them by 512. The advice must cover the block's whole mapping, or
// the mapping splits and the next growth is copied instead of remapped, so it
// is given only when the block is recognisably a glibc mmapped chunk.
void advise_huge_pages(void* block) {
    const auto* header = static_cast<const std::size_t*>(block) - 2;  // prev_size, size
    constexpr std::size_t IS_MMAPPED = 0x2;
    if ((header[1] & IS_MMAPPED) == 0) return;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    auto* start = reinterpret_cast<char*>(const_cast<std::size_t*>(header)) - header[0];
    const std::size_t length = header[0] + (header[1] & ~std::size_t{7});
    if (reinterpret_cast<std::uintptr_t>(start) % page != 0 || length % page != 0) return;
    ::madvise(start, length, MADV_HUGEPAGE);
}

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
    capacity_ = capacity;
    if (capacity >= HUGE_PAGE_THRESHOLD) advise_huge_pages(str_.get());
}

char* StrSink::prepare(std::size_t n) {
    if (!ascii_) {
        if (bytes_.size() < size_ + n) bytes_.resize(std::max(size_ + n, 2 * bytes_.size()));
        return bytes_.data() + size_;
    }
    // Even an empty reply is handed a valid pointer.
    if (!str_ || capacity_ - size_ < n) grow_str(std::max({size_ + n, 2 * capacity_, FIRST_CAPACITY}));
    return ascii_data(str_.get()) + size_;
}

void StrSink::commit(std::size_t n, bool ascii) {
    if (ascii_ && !ascii) {
        // The new bytes are still in the str's storage: move everything over.
        bytes_.reserve(std::max(2 * (size_ + n), FIRST_CAPACITY));
        bytes_.assign(ascii_data(str_.get()), size_ + n);
        str_ = PyRef();
        capacity_ = 0;
        ascii_ = false;
    }
    size_ += n;
}

PyRef StrSink::take() {
    if (!ascii_) {
        PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(bytes_.data(), static_cast<Py_ssize_t>(size_), nullptr));
        if (!text) python_api_call_failed();
        return text;
    }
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
