// StrSink: receives shell and hilog output straight into the storage of the
// str that the call returns. While the text is ASCII it is written into a
// private compact ASCII str grown in place; the first non-ASCII reply moves
// it to a Utf8Storage that is decoded once at the end. Nobody sees the str
// before take() has shrunk it to its final size.
#pragma once

#include "shared/py_ref.hpp"

#include "client/text_sink.hpp"
#include "shared/utf8_storage.hpp"

namespace vessik::py {

class StrSink final : public TextSink {
public:
    char* prepare(std::size_t n) override;
    void commit(std::size_t n, bool ascii) override;
    std::size_t size() const noexcept override { return ascii_ ? size_ : text_.size(); }

    // The text as a str of its exact size; panics if the interpreter cannot make it.
    PyRef take();

private:
    void grow_str(std::size_t capacity);

    PyRef str_;  // ASCII storage, capacity_ characters long
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;  // committed ASCII bytes
    bool ascii_ = true;
    Utf8Storage text_;  // the storage once a non-ASCII reply has arrived
};

}  // namespace vessik::py
