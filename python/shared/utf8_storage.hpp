// Utf8Storage: the valid UTF-8 text of a non-ASCII output, collected in one
// growing block and decoded once into a str of its exact size. Memory is
// only touched where text is written, and the decoding gives the block's
// pages back as it goes, so the text and the str are never both whole in
// memory: a 1 GiB output of three-byte characters peaks near 1 GiB, not the
// 1.67 GiB of the block plus the str.
#pragma once

#include "shared/py_ref.hpp"

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace vessik::py {

class Utf8Storage {
public:
    // Writable room for `n` bytes after the committed text, valid until the
    // next prepare(); std::bad_alloc when memory runs out.
    char* prepare(std::size_t n);
    // The first `n` bytes of the room join the text; they are valid UTF-8.
    void commit(std::size_t n) noexcept;
    std::size_t size() const noexcept { return size_; }

    // The text as a str; the storage is empty afterwards. Panics if the
    // interpreter cannot make the str.
    PyRef take();

private:
    struct Free {
        void operator()(char* block) const noexcept { std::free(block); }
    };

    std::unique_ptr<char, Free> block_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
    // Counted as the text is committed, so the str can be made at its final
    // size and kind before decoding: continuation bytes and the largest byte.
    std::size_t continuation_bytes_ = 0;
    unsigned char largest_byte_ = 0;
};

}  // namespace vessik::py
