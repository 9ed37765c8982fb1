// StreamSink: receives one reply at a time for a stream. Each reply that
// brings text asks the run time for a pause, so the exchange stops after it
// until the text has been taken: at most one reply is held, however fast the
// server sends.
#pragma once

#include "shared/py_ref.hpp"

#include <string>

#include "client/runtime.hpp"
#include "client/text_sink.hpp"

namespace vessik::py {

class StreamSink final : public TextSink {
public:
    explicit StreamSink(Runtime& rt) noexcept : rt_(&rt) {}

    char* prepare(std::size_t n) override {
        if (text_.size() < size_ + n) text_.resize(size_ + n);
        return text_.data() + size_;
    }
    void commit(std::size_t n, bool) override {
        size_ += n;
        if (n > 0) rt_->request_pause();
    }
    std::size_t size() const noexcept override { return size_; }

    bool holds_text() const noexcept { return size_ > 0; }
    // The text received since the last take, as a str.
    PyRef take();

private:
    Runtime* rt_;
    std::string text_;
    std::size_t size_ = 0;
};

}  // namespace vessik::py
