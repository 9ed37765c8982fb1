// The packet reader over a real loopback connection: a server thread answers
// the handshake, writes the fuzzed stream and closes; the client reads with
// read_response_bytes, read_response and read_response_into (chosen per read
// by the input) until the end of the stream. Every outcome, payloads and
// errors alike, must match a plain reference parse of the same stream.
//
// Input: byte 0 picks the reader of each read (two bits per read, cycling
// over four reads); byte 1 of 0xF0 + k appends k + 1 blocks of 32 KiB of "x",
// so small inputs reach large packets; the rest is the stream. At most
// MAX_READS reads are made.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/async_client.hpp"
#include "client/runtime.hpp"
#include "client/text_sink.hpp"
#include "protocol/packet.hpp"
#include "reference.hpp"

using fuzzref::hex;

namespace {

constexpr std::size_t MAX_PAYLOAD = 523264;
constexpr std::size_t BLOCK = 32 * 1024;
// Left-over filler reads as a long run of oversized headers; past this many
// reads the rest of the stream says nothing new.
constexpr std::size_t MAX_READS = 64;

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::abort();
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;  // the client has gone; nothing left to prove
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool read_exactly(int fd, std::size_t n) {
    char buf[256];
    while (n > 0) {
        const ssize_t got = ::recv(fd, buf, std::min(n, sizeof buf), 0);
        if (got <= 0) return false;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

std::string frame(std::string_view payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
    return out.append(payload);
}

// One persistent thread serves one connection per fuzz input, in order.
class LoopbackServer {
public:
    LoopbackServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0) die("socket");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
        if (::listen(listener_, 4) != 0) die("listen");
        socklen_t len = sizeof addr;
        if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) die("getsockname");
        address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
        std::string record = "OHOS HDC";
        record.resize(44, '\0');
        record[15] = 7;
        record_packet_ = frame(record);
        std::thread([this] { loop(); }).detach();
    }

    const std::string& address() const { return address_; }

    void serve(std::string stream) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !job_; });
        job_ = std::make_unique<std::string>(std::move(stream));
        cv_.notify_all();
    }

    // Returns once the connection of the last serve() is closed on both ends.
    void wait_done() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !job_; });
    }

private:
    void loop() {
        for (;;) {
            std::string stream;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return job_ != nullptr; });
                stream = *job_;
            }
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) die("accept");
            write_all(fd, record_packet_);
            // The whole answer is read before the stream goes out, so closing
            // later sends a FIN and never a reset that could eat unread data.
            if (read_exactly(fd, 4 + 44)) {
                write_all(fd, stream);
                ::shutdown(fd, SHUT_WR);
                char sink[256];
                while (::recv(fd, sink, sizeof sink, 0) > 0) {
                }
            }
            ::close(fd);
            std::lock_guard lock(mutex_);
            job_.reset();
            cv_.notify_all();
        }
    }

    int listener_ = -1;
    std::string address_;
    std::string record_packet_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::unique_ptr<std::string> job_;
};

enum class Reader { Bytes, Text, Into, IntoWithDeadline };

struct Outcome {
    bool ok;
    std::string value;  // payload or text when ok, the error message otherwise
};

// The stream as the protocol defines it, read the same way the client is asked to.
std::vector<Outcome> reference_reads(std::string_view s, const std::vector<Reader>& readers) {
    std::vector<Outcome> out;
    std::size_t pos = 0;
    for (std::size_t k = 0; k < MAX_READS; ++k) {
        if (s.size() - pos < 4) {
            out.push_back({false, "I/O error: early eof"});
            return out;
        }
        const std::size_t n = std::size_t{static_cast<unsigned char>(s[pos])} << 24 |
                              std::size_t{static_cast<unsigned char>(s[pos + 1])} << 16 |
                              std::size_t{static_cast<unsigned char>(s[pos + 2])} << 8 |
                              std::size_t{static_cast<unsigned char>(s[pos + 3])};
        pos += 4;
        if (n == 0) {
            out.push_back({false, "Protocol error: Received zero-length packet"});
            continue;
        }
        if (n > MAX_PAYLOAD) {
            out.push_back({false, "Protocol error: Packet size " + std::to_string(n) + " exceeds maximum 523264"});
            continue;
        }
        if (s.size() - pos < n) {
            out.push_back({false, "I/O error: early eof"});
            return out;
        }
        const std::string_view payload = s.substr(pos, n);
        pos += n;
        if (readers[k % readers.size()] == Reader::Bytes) {
            out.push_back({true, std::string(payload)});
            continue;
        }
        const std::string_view text = fuzzref::strip_command_code(payload);
        if (const auto failure = fuzzref::Utf8::get().first_failure(text))
            out.push_back({false, fuzzref::Utf8::failure_message(*failure)});
        else
            out.push_back({true, std::string(text)});
    }
    return out;
}

template <class T>
Outcome outcome_of(vessik::Result<T>& r) {
    if (!r) return {false, r.error().message()};
    return {true, std::string(r.value())};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Never destroyed: the server thread waits on them until the process ends.
    static LoopbackServer& server = *new LoopbackServer;
    static vessik::Runtime& rt = *new vessik::Runtime;
    if (size < 2) return 0;

    std::vector<Reader> readers;
    for (int k = 0; k < 4; ++k) readers.push_back(static_cast<Reader>((data[0] >> (2 * k)) & 3));
    std::string stream(reinterpret_cast<const char*>(data + 2), size - 2);
    if (data[1] >= 0xF0) stream.append((data[1] - 0xEF) * BLOCK, 'x');

    const std::vector<Outcome> expected = reference_reads(stream, readers);
    const auto describe = [&](std::size_t k, const Outcome& got) {
        return "stream " + hex(std::string_view(stream).substr(0, 512)) + "\nread " + std::to_string(k) + " got " +
               (got.ok ? "payload " + hex(got.value) : got.value) + "\nexpected " +
               (expected[k].ok ? "payload " + hex(expected[k].value) : expected[k].value);
    };

    server.serve(stream);
    {
        auto opened = rt.run(vessik::AsyncHdcClient::open(rt, server.address()));
        FUZZ_CHECK(opened.ok(), opened ? std::string() : opened.error().message());
        auto& client = *opened.value();

        vessik::StringSink sink;
        std::string committed;
        for (std::size_t k = 0; k < expected.size(); ++k) {
            Outcome got;
            switch (readers[k % readers.size()]) {
            case Reader::Bytes: {
                auto r = rt.run(client.read_response_bytes());
                got = outcome_of(r);
                if (got.ok) {
                    auto framed = vessik::frame_packet(got.value);
                    FUZZ_CHECK(framed.ok() && framed.value() == frame(got.value), describe(k, got));
                }
                break;
            }
            case Reader::Text: {
                auto r = rt.run(client.read_response());
                got = outcome_of(r);
                break;
            }
            case Reader::Into:
            case Reader::IntoWithDeadline: {
                const vessik::Deadline deadline = readers[k % readers.size()] == Reader::IntoWithDeadline
                                                      ? vessik::deadline_after(std::chrono::seconds(20))
                                                      : std::nullopt;
                const std::size_t before = sink.size();
                auto r = rt.run(client.read_response_into(sink, deadline));
                if (r) {
                    got = {true, sink.text.substr(before, r.value().length)};
                    FUZZ_CHECK(sink.size() == before + r.value().length, describe(k, got));
                    FUZZ_CHECK(r.value().last == (got.value.empty() ? '\0' : got.value.back()), describe(k, got));
                    committed += got.value;
                } else {
                    got = {false, r.error().message()};
                    FUZZ_CHECK(sink.size() == before, describe(k, got));
                }
                break;
            }
            }
            FUZZ_CHECK(got.ok == expected[k].ok && got.value == expected[k].value, describe(k, got));
        }
        FUZZ_CHECK(sink.take() == committed, "stream " + hex(std::string_view(stream).substr(0, 512)));

        // Once the stream is over, every further read ends the same way.
        if (!expected.back().ok && expected.back().value == "I/O error: early eof") {
            auto again = rt.run(client.read_response_bytes());
            FUZZ_CHECK(!again && again.error().message() == "I/O error: early eof", "read after the end");
        }
    }
    server.wait_done();
    return 0;
}
