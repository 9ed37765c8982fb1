// Connection: one TCP connection to the server with its receive buffer.
// Packet boundaries come from the pure parser (scan_packet); this class only
// moves bytes: one receive primitive, and two frame-free awaitable reads
// driven by it.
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
#include "client/runtime.hpp"
#include "client/task.hpp"
#include "client/text_sink.hpp"
#include "protocol/packet.hpp"

namespace vessik {

class Connection;

// The error for a header the parser refused (zero length or oversized).
HdcError refused_packet_error(const PacketScan& scan);

// What the frame-free reads share: they complete at once when the bytes are
// already there (or one recv away); otherwise the run time waits on the
// socket and calls after_wait, which lets `Read::advance` receive until the
// read is done, failed or the deadline passed. Bytes that became ready
// together with the expiry still count.
template <class Read>
class SocketRead : WaitStep {
public:
    bool await_ready();
    void await_suspend(std::coroutine_handle<> waiter);
    Result<std::string_view> await_resume() { return std::move(*result_); }

protected:
    SocketRead(Connection& conn, Deadline deadline) noexcept : conn_(&conn), deadline_(deadline) {}
    // A read that failed before it started.
    explicit SocketRead(HdcError error) : result_(std::move(error)) {}

    bool complete(Result<std::string_view> outcome) {
        result_.emplace(std::move(outcome));
        return true;
    }

    Connection* conn_ = nullptr;

private:
    bool after_wait(WaitOutcome outcome) override;

    Deadline deadline_;
    std::optional<Result<std::string_view>> result_;
};

// Awaitable read of one packet, without a coroutine frame of its own. The
// payload is a view into the connection's buffer, valid until the next read
// on the connection.
class PacketRead final : public SocketRead<PacketRead> {
public:
    PacketRead(Connection& conn, Deadline deadline) noexcept : SocketRead(conn, deadline) {}
    explicit PacketRead(HdcError error) : SocketRead(std::move(error)) {}

private:
    friend class SocketRead<PacketRead>;
    // Receives until the packet is whole (true) or the socket has nothing
    // more for now (false).
    bool advance(bool expired);
};

// A PacketRead whose payload becomes the awaited value when the coroutine
// resumes, while it still lies in the buffer.
template <class T>
class PacketReadAs {
public:
    using Convert = Result<T> (*)(std::string_view payload);

    PacketReadAs(PacketRead read, Convert convert) noexcept : read_(std::move(read)), convert_(convert) {}

    bool await_ready() { return read_.await_ready(); }
    void await_suspend(std::coroutine_handle<> waiter) { read_.await_suspend(waiter); }
    Result<T> await_resume() {
        auto payload = read_.await_resume();
        if (!payload) return std::move(payload).error();
        return convert_(payload.value());
    }

private:
    PacketRead read_;
    Convert convert_;
};

// Awaitable read of one packet's text straight into a sink's room (prepared,
// not committed), its command code left out. Only the header and the code go
// through the buffer, so a long reply is written to memory once. A read that
// ends early (deadline, error) leaves the connection in the middle of a
// packet: its owner must not read on from it.
class PacketReadInto final : public SocketRead<PacketReadInto> {
public:
    PacketReadInto(Connection& conn, TextSink& out, Deadline deadline) noexcept
        : SocketRead(conn, deadline), out_(&out) {}
    explicit PacketReadInto(HdcError error) : SocketRead(std::move(error)) {}

private:
    friend class SocketRead<PacketReadInto>;
    bool advance(bool expired);
    // The header and code are in the buffer: take them, prepare the room.
    void start_text(std::uint32_t length);

    TextSink* out_ = nullptr;
    char* text_ = nullptr;  // set once the room is prepared
    std::size_t length_ = 0;
    std::size_t got_ = 0;
};

class Connection {
public:
    // Connects a non-blocking, close-on-exec TCP socket to `endpoint` before the deadline.
    static Task<Result<Connection>> connect(Runtime& rt, Endpoint endpoint, Deadline deadline);

    // Dropping a connection closes the socket; nothing is sent first.
    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) noexcept = default;

    // Writes one packet; refuses a payload over MAX_PACKET_SIZE before writing anything.
    Task<Status> write_packet(std::string_view payload);

    // Reads one packet and returns a view of its payload. HdcError::Timeout when the
    // deadline passes first; a packet already complete in the buffer is
    // returned even then.
    PacketRead read_packet(Deadline deadline) { return PacketRead(*this, deadline); }

    // Reads one packet's text into `out`'s room, without its command code.
    PacketReadInto read_text_into(TextSink& out, Deadline deadline) { return PacketReadInto(*this, out, deadline); }

private:
    template <class Read>
    friend class SocketRead;
    friend class PacketRead;
    friend class PacketReadInto;

    // Owns one descriptor and closes it.
    class UniqueFd {
    public:
        explicit UniqueFd(int fd) noexcept : fd_(fd) {}
        UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
        UniqueFd& operator=(UniqueFd&& other) noexcept {
            if (this != &other) {
                close();
                fd_ = std::exchange(other.fd_, -1);
            }
            return *this;
        }
        ~UniqueFd() { close(); }
        operator int() const noexcept { return fd_; }

    private:
        void close() noexcept;
        int fd_;
    };

    Connection(Runtime& rt, int fd);

    Status send_some(std::string_view bytes, std::size_t& sent);
    Task<Status> write_rest(std::string packet, std::size_t sent);

    // The one receive primitive: one recv into `into`. Bytes read, 0 at end
    // of stream, or -errno.
    long receive(char* into, std::size_t n);
    // One receive into the buffer, keeping at most `at_most` bytes buffered.
    long receive_into_buffer(std::size_t at_most = SIZE_MAX);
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
    std::size_t begin_ = 0;  // first unread byte
    std::size_t end_ = 0;    // one past the last received byte
    bool awaiting_reply_ = false;  // a packet went out since the last read
};

}  // namespace vessik
