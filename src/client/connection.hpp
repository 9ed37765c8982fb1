// Connection: one TCP connection to the server with its receive buffer.
// Packet boundaries come from the pure parser (scan_packet); this class only
// moves bytes: one receive primitive (socket_receive.cpp), and two
// frame-free awaitable reads driven by it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "client/result.hpp"
#include "client/rules/read_outcome.hpp"
#include "client/runtime.hpp"
#include "client/task.hpp"
#include "client/text_sink.hpp"
#include "protocol/packet.hpp"

namespace vessik {

class Connection;

// The error for a header the parser refused (zero length or oversized).
HdcError refused_packet_error(const PacketScan& scan);

// Whether `payload` is too long to send in one packet, and the error that says so.
inline bool oversized_payload(std::string_view payload) noexcept { return payload.size() > MAX_PACKET_SIZE; }
HdcError oversized_payload_error(std::string_view payload);

// Where a packet read puts the payload.
// IntoBuffer: the whole packet is received into the connection's buffer
// and the payload is a view of it, valid until the next read.
class IntoBuffer {
public:
    // The buffer room and receive cap the header step needs for `scan`.
    static std::size_t head_room(const PacketScan& scan) noexcept { return scan.wanted; }
    static std::size_t head_cap(const PacketScan&) noexcept { return SIZE_MAX; }
    // True once the payload has its place (here: the packet is whole).
    bool place(Connection& conn, const PacketScan& scan);
    bool filled() const noexcept { return true; }
    long receive_rest(Connection&) noexcept { return 0; }
    std::string_view payload() const noexcept { return payload_; }

private:
    std::string_view payload_;
};

// IntoSink: the reply's text is received straight into a sink's room
// (prepared, not committed), its command code left out (command_code_length).
// Only the header and the code go through the buffer, so a long reply is
// written to memory once.
class IntoSink {
public:
    explicit IntoSink(TextSink* out) noexcept : out_(out) {}
    // The bytes of a reply that may be its command code.
    static constexpr std::size_t CODE_PROBE = 2;
    // The header and those bytes, nothing more, come through the buffer.
    static constexpr std::size_t HEAD = PACKET_HEADER_SIZE + CODE_PROBE;
    static std::size_t head_room(const PacketScan&) noexcept { return HEAD; }
    static std::size_t head_cap(const PacketScan&) noexcept { return HEAD; }
    bool place(Connection& conn, const PacketScan& scan);
    bool filled() const noexcept { return got_ == length_; }
    long receive_rest(Connection& conn);
    std::string_view payload() const noexcept { return {text_, length_}; }

private:
    TextSink* out_;
    char* text_ = nullptr;
    std::size_t length_ = 0;
    std::size_t got_ = 0;
};

// Awaitable read of one packet, without a coroutine frame of its own: the one
// receive machine, whatever the destination. It completes at once when the
// bytes are already there (or one recv away); otherwise the run time waits on
// the socket and calls after_wait, which receives until the read is done,
// failed or the deadline passed. Bytes that became ready together with the
// expiry still count. What it found is one ReadOutcome. A read that ends
// early (Expired, RefusedHeader, Failed) leaves the stream in the middle of a
// packet: its owner must not read on from it.
template <class Destination>
class PacketRead final : WaitStep {
public:
    PacketRead(Connection& conn, Destination destination, Deadline deadline) noexcept
        : conn_(&conn), destination_(std::move(destination)), deadline_(deadline) {}
    bool await_ready();
    void await_suspend(std::coroutine_handle<> waiter);
    // The outcome stays in the read, which lives to the end of the
    // co_await's full expression: the caller takes it from there unmoved.
    ReadOutcome&& await_resume() { return std::move(*result_); }

    // Receives until the packet is whole (true) or the socket has nothing
    // more for now (false).
    bool advance(bool expired);

private:
    bool after_wait(WaitOutcome outcome) override;
    bool complete(ReadOutcome outcome) {
        result_.emplace(std::move(outcome));
        return true;
    }
    // A receive that brought nothing: wait for more, or end the read.
    bool stopped(long n, bool expired);

    Connection* conn_ = nullptr;
    Destination destination_;
    Deadline deadline_;
    bool placed_ = false;
    std::optional<ReadOutcome> result_;
};

class Connection {
public:
    // Connects a non-blocking, close-on-exec TCP socket to `endpoint` before the deadline.
    static Task<Result<Connection>> connect(Runtime& rt, Endpoint endpoint, Deadline deadline);
    // Takes over `fd`, a connected non-blocking socket (NO_SOCKET: none).
    Connection(Runtime& rt, platform::Socket fd);

    // Dropping a connection closes the socket; nothing is sent first.
    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) noexcept = default;

    // Writes one packet; refuses a payload over MAX_PACKET_SIZE before writing anything.
    Task<Status> write_packet(std::string_view payload);

    // Reads one packet: a view of its payload, or Expired when the deadline
    // passes first; a packet already complete in the buffer is returned even then.
    PacketRead<IntoBuffer> read_packet(Deadline deadline) { return {*this, IntoBuffer{}, deadline}; }

    // Reads one packet's text into `out`'s room, without its command code;
    // the text stays prepared, not committed.
    PacketRead<IntoSink> read_text_into(TextSink& out, Deadline deadline) { return {*this, IntoSink(&out), deadline}; }

    // Whether bytes were received that no read has taken yet: in the buffer,
    // or waiting in the socket (a look that does not wait). A closed or
    // failed socket holds none.
    bool holds_unread_bytes();

private:
    template <class Destination>
    friend class PacketRead;
    friend class IntoBuffer;
    friend class IntoSink;

    // Owns one descriptor and closes it.
    class UniqueFd {
    public:
        explicit UniqueFd(platform::Socket fd) noexcept : fd_(fd) {}
        UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, platform::NO_SOCKET)) {}
        UniqueFd& operator=(UniqueFd&& other) noexcept {
            if (this != &other) {
                close();
                fd_ = std::exchange(other.fd_, platform::NO_SOCKET);
            }
            return *this;
        }
        ~UniqueFd() { close(); }
        operator platform::Socket() const noexcept { return fd_; }

    private:
        void close() noexcept;
        platform::Socket fd_;
    };

    Status send_some(std::string_view bytes, std::size_t& sent);
    Task<Status> write_rest(std::string packet, std::size_t sent);

    // The one receive primitive: one recv into `into`. Bytes read, 0 at end
    // of stream, or the negated system error code. Defined apart
    // (socket_receive.cpp), so the fuzz build can link a receive fed from its
    // input instead.
    long receive(char* into, std::size_t n);
    // One receive into the buffer, with room for `room` bytes in all and
    // keeping at most `at_most` bytes buffered.
    long receive_into_buffer(std::size_t room, std::size_t at_most);
    // Right after a command the reply is rarely there yet: the first read
    // waits before its first recv rather than spend one on finding nothing.
    bool should_wait_first() noexcept { return std::exchange(awaiting_reply_, false) && buffered() == 0; }

    std::span<const unsigned char> unread() const noexcept { return {buf_.get() + begin_, end_ - begin_}; }
    std::size_t buffered() const noexcept { return end_ - begin_; }
    void consume(std::size_t n) noexcept { begin_ += n; }
    void make_room(std::size_t needed);

    Runtime* rt_;
    UniqueFd fd_;
    std::unique_ptr<unsigned char[]> buf_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;        // first unread byte
    std::size_t end_ = 0;          // one past the last received byte
    bool awaiting_reply_ = false;  // a packet went out since the last read
};

}  // namespace vessik
