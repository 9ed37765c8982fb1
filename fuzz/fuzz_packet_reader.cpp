// The packet parser, fed a stream the way the connection feeds it: the bytes
// arrive in pieces of fuzzed sizes, the parser is asked after each piece, and
// what it reports is taken off the front. Every packet, refusal and the way
// the stream ends must match a plain reference parse of the whole stream, and
// the reply text of each short payload must match the reference decoding.
//
// Input: byte 0 seeds the piece sizes; byte 1 of 0xF0 + k appends k + 1
// blocks of 32 KiB of "x", so small inputs reach large packets; the rest is
// the stream. At most MAX_READS packets are taken.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/rules/command_exchange.hpp"
#include "client/connection.hpp"
#include "protocol/packet.hpp"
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

// What one read finds: a payload (a view into the stream or the receive
// buffer), a refusal's message, or the end of the stream ("end" at a packet
// boundary, "I/O error: early eof" inside a packet).
struct Outcome {
    bool payload;
    std::string_view bytes;
    std::string message;
    bool operator==(const Outcome& other) const {
        return payload == other.payload && bytes == other.bytes && message == other.message;
    }
    std::string describe() const { return payload ? "payload " + hex(bytes) : message; }
};

std::vector<Outcome> reference_reads(std::string_view s) {
    std::vector<Outcome> out;
    std::size_t pos = 0;
    while (out.size() < MAX_READS) {
        if (pos == s.size()) {
            out.push_back({false, {}, "end"});
            break;
        }
        if (s.size() - pos < 4) {
            out.push_back({false, {}, "I/O error: early eof"});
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
            out.push_back({false, {}, "I/O error: early eof"});
            break;
        }
        out.push_back({true, s.substr(pos, n), {}});
        pos += n;
    }
    return out;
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
    std::uint32_t seed = data[0] * 2654435761u + 1;
    // Both strings keep their storage from input to input: fresh large blocks
    // would cost more in page faults than the parsing itself.
    static std::string stream, buffer;
    stream.assign(reinterpret_cast<const char*>(data + 2), size - 2);
    if (data[1] >= 0xF0) stream.append((data[1] - 0xEF) * BLOCK, 'x');
    const std::vector<Outcome> expected = reference_reads(stream);
    const auto context = [&](const std::string& what) {
        return "stream " + hex(std::string_view(stream).substr(0, 512)) + "\n" + what;
    };

    std::vector<Outcome> got;
    // Received bytes, taken from `begin` on. Reserved whole, so payload views stay valid.
    buffer.clear();
    buffer.reserve(stream.size());
    std::size_t begin = 0;
    std::size_t fed = 0;
    while (got.size() < MAX_READS) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data() + begin);
        const std::size_t held = buffer.size() - begin;
        const vessik::PacketScan scan = vessik::scan_packet(std::span(bytes, held));
        if (scan.status == vessik::PacketScan::Status::NeedMore) {
            FUZZ_CHECK(scan.wanted > held, context("need more, yet has " + std::to_string(held)));
            if (held >= 4) FUZZ_CHECK(scan.wanted == 4 + scan.length, context("wanted is not the packet"));
            if (fed == stream.size()) {
                got.push_back({false, {}, held == 0 ? "end" : "I/O error: early eof"});
                break;
            }
            // The next piece: sometimes a byte, sometimes a lot.
            seed = seed * 1103515245u + 12345u;
            const std::size_t piece = (seed >> 16) % 4 == 0 ? 1 : 1 + (seed >> 8) % (2 * BLOCK);
            const std::size_t n = std::min(piece, stream.size() - fed);
            buffer.append(stream, fed, n);
            fed += n;
            continue;
        }
        FUZZ_CHECK(scan.consumed() <= held, context("consumes more than it has"));
        if (scan.status == vessik::PacketScan::Status::Complete) {
            const std::string_view payload(buffer.data() + begin + 4, scan.length);
            // The reference decoder is slow by design; fuzz_utf8 owns the decoding, here
            // short payloads show the parser hands over the right bytes.
            if (payload.size() <= MAX_DECODED) {
                auto text = vessik::reply_text(payload);
                const std::string decoded = text ? std::string(text.value()) : text.error().message();
                FUZZ_CHECK(decoded == reference_text(payload), context("reply text of " + hex(payload)));
            }
            got.push_back({true, payload, {}});
        } else {
            FUZZ_CHECK(scan.consumed() == 4, context("a refused header takes its four bytes only"));
            got.push_back({false, {}, vessik::refused_packet_error(scan).message()});
        }
        begin += scan.consumed();
    }
    for (std::size_t k = 0; k < std::min(got.size(), expected.size()); ++k) {
        FUZZ_CHECK(got[k] == expected[k],
                   context("read " + std::to_string(k) + " got " + got[k].describe() + "\nexpected " +
                           expected[k].describe()));
    }
    FUZZ_CHECK(got.size() == expected.size(), context("number of reads"));
    return 0;
}
