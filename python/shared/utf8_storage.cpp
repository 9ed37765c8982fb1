#include "shared/utf8_storage.hpp"

#include <algorithm>
#include <new>

#include "shared/errors.hpp"
#include "platform/page_release.hpp"

namespace vessik::py {

namespace {

constexpr std::size_t FIRST_CAPACITY = 64 * 1024;
// The decoding gives back the pages it has read in steps of this size.
constexpr std::size_t RELEASE_STEP = 16 * 1024 * 1024;

// The largest character a valid UTF-8 text can hold, from its largest byte
// (a lead byte whenever the text is not ASCII).
Py_UCS4 largest_character(unsigned char largest_byte) {
    if (largest_byte < 0x80) return 0x7F;
    if (largest_byte < 0xC4) return 0xFF;    // leads C2, C3: U+0080..U+00FF
    if (largest_byte < 0xF0) return 0xFFFF;  // up to three bytes: the basic plane
    return 0x10FFFF;
}

// Decodes valid UTF-8 into `out`, whose code units are wide enough for every
// character, giving back the pages of `text` behind it.
template <class Unit>
void decode_into(char* text, std::size_t size, Unit* out) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    std::size_t i = 0;
    std::size_t released = 0;
    while (i < size) {
        const unsigned char lead = bytes[i];
        Py_UCS4 c;
        if (lead < 0x80) {
            c = lead;
            i += 1;
        } else if (lead < 0xE0) {
            c = (Py_UCS4(lead & 0x1F) << 6) | (bytes[i + 1] & 0x3F);
            i += 2;
        } else if (lead < 0xF0) {
            c = (Py_UCS4(lead & 0x0F) << 12) | (Py_UCS4(bytes[i + 1] & 0x3F) << 6) | (bytes[i + 2] & 0x3F);
            i += 3;
        } else {
            c = (Py_UCS4(lead & 0x07) << 18) | (Py_UCS4(bytes[i + 1] & 0x3F) << 12) |
                (Py_UCS4(bytes[i + 2] & 0x3F) << 6) | (bytes[i + 3] & 0x3F);
            i += 4;
        }
        *out++ = static_cast<Unit>(c);
        if (i - released >= RELEASE_STEP) {
            platform::release_pages(text + released, text + i);
            released = i;
        }
    }
}

}  // namespace

char* Utf8Storage::prepare(std::size_t n) {
    if (!block_ || capacity_ - size_ < n) {
        // Large blocks are mappings of their own: growing one remaps it, and
        // pages never written are never touched.
        const std::size_t capacity = std::max({size_ + n, 2 * capacity_, FIRST_CAPACITY});
        char* grown = static_cast<char*>(std::realloc(block_.get(), capacity));
        if (grown == nullptr) throw std::bad_alloc();
        static_cast<void>(block_.release());
        block_.reset(grown);
        capacity_ = capacity;
    }
    return block_.get() + size_;
}

void Utf8Storage::commit(std::size_t n) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(block_.get() + size_);
    std::size_t continuation = 0;
    unsigned char largest = largest_byte_;
    for (std::size_t i = 0; i < n; ++i) {
        continuation += (bytes[i] & 0xC0) == 0x80;
        largest = std::max(largest, bytes[i]);
    }
    continuation_bytes_ += continuation;
    largest_byte_ = largest;
    size_ += n;
}

PyRef Utf8Storage::take() {
    const auto length = static_cast<Py_ssize_t>(size_ - continuation_bytes_);
    PyRef str = PyRef::steal(PyUnicode_New(length, largest_character(largest_byte_)));
    if (!str) python_api_call_failed();
    void* data = PyUnicode_DATA(str.get());
    switch (PyUnicode_KIND(str.get())) {
        case PyUnicode_1BYTE_KIND: decode_into(block_.get(), size_, static_cast<Py_UCS1*>(data)); break;
        case PyUnicode_2BYTE_KIND: decode_into(block_.get(), size_, static_cast<Py_UCS2*>(data)); break;
        default: decode_into(block_.get(), size_, static_cast<Py_UCS4*>(data)); break;
    }
    block_.reset();
    capacity_ = size_ = continuation_bytes_ = 0;
    largest_byte_ = 0;
    return str;
}

}  // namespace vessik::py
