// Connection: one TCP connection to the server with its receive buffer.
// The buffer outlives every read, so a read that a deadline abandons in the
// middle of a packet keeps what it has and the next read continues it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/result.hpp"
#include "client/runtime.hpp"
#include "client/task.hpp"
#include "client/text_sink.hpp"

namespace vessik {

class Connection;

// Awaitable read of one packet, without a coroutine frame of its own: a packet
// already in the buffer, or one recv away, completes at once; otherwise the
// run time waits on the socket and after_wait receives, until the packet is
// whole, the read failed or the deadline passed. The payload is a view into
// the connection's buffer, valid until the next read on the connection.
class PacketRead final : WaitStep {
public:
    PacketRead(Connection& conn, Deadline deadline) noexcept : conn_(&conn), deadline_(deadline) {}
    // A read that failed before it started.
    explicit PacketRead(HdcError error) : result_(std::move(error)) {}

    bool await_ready();
    void await_suspend(std::coroutine_handle<> waiter);
    Result<std::string_view> await_resume() { return std::move(*result_); }

private:
    bool after_wait(WaitOutcome outcome) override;
    // Receives until the packet is whole (true, result_ set) or the socket
    // has nothing more for now (false).
    bool advance(bool expired);
    bool complete(Result<std::string_view> packet) {
        result_.emplace(std::move(packet));
        return true;
    }

    Connection* conn_ = nullptr;
    Deadline deadline_;
    std::optional<Result<std::string_view>> result_;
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

    // Reads one packet's payload straight into `out` (not committed), leaving
    // out the first prefix_length(first two bytes) bytes. Returns the text
    // as it lies in the sink. A read abandoned at the deadline puts what it
    // took back into the buffer.
    Task<Result<std::string_view>> read_packet_into(TextSink& out, Deadline deadline,
                                                    std::size_t (*prefix_length)(std::string_view));

private:
    friend class PacketRead;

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
    // A whole packet (or a rejected header) already in the buffer.
    std::optional<Result<std::string_view>> take_buffered_packet();
    std::size_t wanted_for_packet() const noexcept;
    // Until the buffer holds `wanted` bytes.
    // `at_most` caps what the buffer holds after a recv (default: its room).
    Task<Status> fill(std::size_t wanted, Deadline deadline, std::size_t at_most = SIZE_MAX);
    // The next packet's payload length, its header still in the buffer.
    Task<Result<std::size_t>> read_header(Deadline deadline, std::size_t at_most);
    void unread(std::string_view head, std::string_view body);

    // One recv into the buffer: bytes read, 0 at end of stream, or -errno.
    long receive_some(std::size_t at_most = SIZE_MAX);
    std::size_t buffered() const noexcept { return end_ - begin_; }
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
