/*
 * Hands out the held text as a str, keeping the buffer for reuse.
 */
#include "vessik_native/stream_sink.hpp"

#include "shared/conversions.hpp"

namespace vessik::py {

PyRef StreamSink::take() {
    PyRef text = new_str(std::string_view(text_.data(), size_));
    size_ = 0;
    return text;
}

}  // namespace vessik::py
