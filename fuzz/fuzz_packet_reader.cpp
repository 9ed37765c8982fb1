// The connection's receive machine, fed a stream through the fuzz build's
// receive (fed_receive.hpp): the bytes arrive in pieces of fuzzed sizes, with "nothing for now"
// between some of them, and each read takes the payload into the buffer or
// the text into a sink, as the fuzzed input chooses. Every packet, refusal
// and the way the stream ends must match a plain reference parse of the
// whole stream, and the reply text of each short payload must match the
// reference decoding.
//
// Input: byte 0 seeds the piece sizes and the read kinds; byte 1 of 0xF0 + k
// appends k + 1 blocks of 32 KiB of "x", so small inputs reach large
// packets; the rest is the stream. At most MAX_READS packets are taken.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "client/connection.hpp"
#include "client/rules/reply_text.hpp"
#include "client/runtime.hpp"
#include "client/text_sink.hpp"
#include "fed_receive.hpp"
#include "reference.hpp"

using fuzzref::hex;

namespace {

constexpr std::size_t MAX_PAYLOAD = 523264;
constexpr std::size_t BLOCK = 32 * 1024;
// Left-over filler reads as a long run of oversized headers; past this many
// packets the rest of the stream says nothing new.
constexpr std::size_t MAX_READS = 64;
// Payloads up to this size also have their reply text checked.
constexpr std::size_t MAX_DECODED = 256;
constexpr std::string_view EARLY_EOF = "I/O error: early eof";

// What one read should find: a payload (a view into the stream), or the
// message of a refusal or of the stream's end.
struct Outcome {
    bool payload;
    std::string_view bytes;
    std::string message;
    std::string describe() const { return payload ? "payload " + hex(bytes) : message; }
};

// The stream as the receive machine reads it: every end of the stream is an
// early end, at a packet boundary too.
std::vector<Outcome> reference_reads(std::string_view s) {
    std::vector<Outcome> out;
    std::size_t pos = 0;
    while (out.size() < MAX_READS) {
        if (s.size() - pos < 4) {
            out.push_back({false, {}, std::string(EARLY_EOF)});
            break;
        }
        const std::size_t n = std::size_t{static_cast<unsigned char>(s[pos])} << 24 |
                              std::size_t{static_cast<unsigned char>(s[pos + 1])} << 16 |
                              std::size_t{static_cast<unsigned char>(s[pos + 2])} << 8 |
                              std::size_t{static_cast<unsigned char>(s[pos + 3])};
        pos += 4;
        if (n == 0) {
            out.push_back({false, {}, "Protocol error: Received zero-length packet"});
            continue;
        }
        if (n > MAX_PAYLOAD) {
            out.push_back({false, {}, "Protocol error: Packet size " + std::to_string(n) + " exceeds maximum 523264"});
            continue;
        }
        if (s.size() - pos < n) {
            out.push_back({false, {}, std::string(EARLY_EOF)});
            break;
        }
        out.push_back({true, s.substr(pos, n), {}});
        pos += n;
    }
    return out;
}

// The injected receive: the stream in pieces, sometimes "nothing for now".
struct Feed {
    std::string_view stream;
    std::size_t fed = 0;
    std::uint32_t seed = 1;
    bool paused = false;  // the last call said "nothing for now"

    std::uint32_t next() {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    }

    static long receive(void* context, char* into, std::size_t n) {
        auto& feed = *static_cast<Feed*>(context);
        if (!feed.paused && feed.next() % 3 == 0) {
            feed.paused = true;
            return -EAGAIN;
        }
        feed.paused = false;
        if (feed.fed == feed.stream.size()) return 0;
        const std::size_t piece = feed.next() % 4 == 0 ? 1 : 1 + feed.next() % (2 * BLOCK);
        const std::size_t take = std::min({piece, n, feed.stream.size() - feed.fed});
        std::memcpy(into, feed.stream.data() + feed.fed, take);
        feed.fed += take;
        return static_cast<long>(take);
    }
};

// Drives a read to its end the way the run time does after each wait.
template <class Read>
vessik::Result<std::string_view> finish(Read read) {
    if (!read.await_ready())
        while (!read.advance(false)) {
        }
    return vessik::payload_or_error(read.await_resume());
}

// The reply text of a payload as the reference decodes it, or its error.
std::string reference_text(std::string_view payload) {
    const std::string_view text = fuzzref::strip_command_code(payload);
    if (const auto failure = fuzzref::Utf8::get().first_failure(text)) return fuzzref::Utf8::failure_message(*failure);
    return std::string(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static vessik::Runtime rt;
    // The stream keeps its storage from input to input: fresh large blocks
    // would cost more in page faults than the reading itself.
    static std::string stream;
    stream.assign(reinterpret_cast<const char*>(data + 2), size - 2);
    if (data[1] >= 0xF0) stream.append((data[1] - 0xEF) * BLOCK, 'x');
    const std::vector<Outcome> expected = reference_reads(stream);
    const auto context = [&](const std::string& what) {
        return "stream " + hex(std::string_view(stream).substr(0, 512)) + "\n" + what;
    };

    Feed feed{stream, 0, data[0] * 2654435761u + 1};
    fuzzfeed::feed_receives(&Feed::receive, &feed);
    vessik::Connection conn(rt, -1);
    // Each read is checked as it comes: a payload is a view into the
    // connection's buffer or a sink, valid until the next read.
    std::size_t reads = 0;
    while (reads < MAX_READS) {
        const bool into_sink = feed.next() % 2 == 0;
        vessik::StringSink sink;
        auto read =
            into_sink ? finish(conn.read_text_into(sink, std::nullopt)) : finish(conn.read_packet(std::nullopt));
        FUZZ_CHECK(reads < expected.size(), context("a read past the reference's " + std::to_string(expected.size())));
        const Outcome& want = expected[reads++];
        const auto mismatch = [&](const std::string& got) {
            return context("read " + std::to_string(reads - 1) + " got " + got + "\nexpected " + want.describe());
        };
        if (!read) {
            const std::string message = read.error().message();
            FUZZ_CHECK(!want.payload && message == want.message, mismatch(message));
            if (message == EARLY_EOF) break;
            continue;
        }
        const std::string_view bytes = read.value();
        FUZZ_CHECK(want.payload, mismatch("payload " + hex(bytes)));
        if (into_sink) {
            // The text goes to the sink's room without its code.
            const std::size_t code = vessik::command_code_length(want.bytes.substr(0, 2));
            FUZZ_CHECK(bytes == want.bytes.substr(code), mismatch("text " + hex(bytes)));
            continue;
        }
        FUZZ_CHECK(bytes == want.bytes, mismatch("payload " + hex(bytes)));
        // The reference decoder is slow by design; fuzz_utf8 owns the decoding, here
        // short payloads show the reader hands over the right bytes.
        if (bytes.size() <= MAX_DECODED) {
            auto text = vessik::decode_reply(bytes);
            const std::string decoded = text ? std::string(text.value().text) : text.error().message();
            FUZZ_CHECK(decoded == reference_text(bytes), context("reply text of " + hex(bytes)));
        }
    }
    FUZZ_CHECK(reads == expected.size(), context("number of reads"));
    return 0;
}
