// TextSink: where collecting operations (shell, hilog) put their output.
// Replies are received straight into the sink's storage, so a long output is
// written once. The Python layer implements it on the storage of the final
// str; C++ callers use StringSink.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace vessik {

class TextSink {
public:
    virtual ~TextSink() = default;
    // Writable room for at least `n` bytes right after the committed text.
    // The pointer stays valid until the next prepare() or commit().
    virtual char* prepare(std::size_t n) = 0;
    // The first `n` bytes at the last prepare() pointer join the text. They
    // are valid UTF-8; `ascii` says whether every one is below 0x80.
    virtual void commit(std::size_t n, bool ascii) = 0;
    virtual std::size_t size() const noexcept = 0;

    void append(std::string_view text, bool ascii) {
        if (text.empty()) return;
        std::memcpy(prepare(text.size()), text.data(), text.size());
        commit(text.size(), ascii);
    }
};

class StringSink final : public TextSink {
public:
    char* prepare(std::size_t n) override {
        // Room starts right after the committed text: room prepared earlier
        // and never committed is written over.
        if (text.capacity() < pending_ + n) text.reserve(std::max(pending_ + n, 2 * text.capacity()));
        text.resize(pending_ + n);
        return text.data() + pending_;
    }
    void commit(std::size_t n, bool) override {
        text.resize(pending_ + n);
        pending_ = text.size();
    }
    std::size_t size() const noexcept override { return pending_; }

    // The committed text; room prepared but never committed is dropped.
    std::string take() {
        text.resize(pending_);
        pending_ = 0;
        return std::move(text);
    }

    std::string text;

private:
    std::size_t pending_ = 0;
};

}  // namespace vessik
