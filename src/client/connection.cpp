#include "client/connection.hpp"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "protocol/packet.hpp"

namespace vessik {

namespace {

// One recv of this size usually brings a whole small reply, header and payload.
constexpr std::size_t INITIAL_BUFFER = 64 * 1024;
// Commands up to this size (header included) are framed on the stack.
constexpr std::size_t SMALL_PACKET = 512;

}  // namespace

Connection::Connection(Runtime& rt, int fd) : rt_(&rt), fd_(fd) {}

void Connection::UniqueFd::close() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Task<Result<Connection>> Connection::connect(Runtime& rt, Endpoint endpoint, Deadline deadline) {
    const int fd = ::socket(endpoint.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) co_return HdcError::io_os(errno);
    Connection conn(rt, fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) == 0)
        co_return std::move(conn);
    if (errno != EINPROGRESS) co_return HdcError::io_os(errno);
    if (co_await rt.ready(fd, POLLOUT, deadline) == WaitOutcome::Expired) co_return HdcError::timeout();
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) co_return HdcError::io_os(errno);
    if (error != 0) co_return HdcError::io_os(error);
    co_return std::move(conn);
}

Task<Status> Connection::write_packet(std::string_view payload) {
    if (payload.size() + PACKET_HEADER_SIZE > SMALL_PACKET) {
        auto framed = frame_packet(payload);
        if (!framed) return Task<Status>::ready(std::move(framed).error());
        return write_rest(std::move(framed).value(), 0);
    }
    // A short command is framed on the stack and usually leaves in one send.
    char small[SMALL_PACKET];
    const auto header = frame_header(payload.size());
    std::memcpy(small, header.data(), PACKET_HEADER_SIZE);
    std::memcpy(small + PACKET_HEADER_SIZE, payload.data(), payload.size());
    const std::string_view bytes(small, PACKET_HEADER_SIZE + payload.size());
    std::size_t sent = 0;
    if (auto status = send_some(bytes, sent); !status || sent == bytes.size())
        return Task<Status>::ready(std::move(status));
    return write_rest(std::string(bytes), sent);
}

Status Connection::send_some(std::string_view bytes, std::size_t& sent) {
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL: a closed peer is reported as an error, never as SIGPIPE.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            awaiting_reply_ = true;
        } else if (n == 0) {
            return HdcError::io("write zero");
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return success();  // the caller waits for room
        } else if (errno != EINTR) {
            return HdcError::io_os(errno);
        }
    }
    return success();
}

Task<Status> Connection::write_rest(std::string packet, std::size_t sent) {
    for (;;) {
        if (auto status = send_some(packet, sent); !status || sent == packet.size()) co_return status;
        co_await rt_->ready(fd_, POLLOUT, std::nullopt);
    }
}

void Connection::make_room(std::size_t needed) {
    if (!buf_) {
        capacity_ = std::max(INITIAL_BUFFER, needed);
        buf_ = std::make_unique_for_overwrite<unsigned char[]>(capacity_);
        return;
    }
    if (begin_ == end_) begin_ = end_ = 0;
    if (capacity_ - begin_ >= needed && capacity_ - end_ > 0) return;
    if (capacity_ >= needed) {
        // Slide the unread bytes to the front.
        std::memmove(buf_.get(), buf_.get() + begin_, buffered());
        end_ -= begin_;
        begin_ = 0;
        return;
    }
    auto bigger = std::make_unique_for_overwrite<unsigned char[]>(needed);
    std::memcpy(bigger.get(), buf_.get() + begin_, buffered());
    end_ -= begin_;
    begin_ = 0;
    buf_ = std::move(bigger);
    capacity_ = needed;
}

long Connection::receive_some(std::size_t at_most) {
    const std::size_t room = capacity_ - end_;
    const std::size_t limit = at_most > buffered() ? std::min(room, at_most - buffered()) : room;
    for (;;) {
        const ssize_t n = ::recv(fd_, buf_.get() + end_, limit, 0);
        if (n >= 0) {
            end_ += static_cast<std::size_t>(n);
            return n;
        }
        if (errno != EINTR) return -errno;
    }
}

Task<Status> Connection::fill(std::size_t wanted, Deadline deadline, std::size_t at_most) {
    bool expired = false;
    while (buffered() < wanted) {
        if (expired) co_return HdcError::timeout();
        make_room(wanted);
        if (std::exchange(awaiting_reply_, false) && buffered() == 0) {
            // Right after a command the reply is rarely there yet: wait first
            // rather than spend a recv on finding nothing.
            if (co_await rt_->ready(fd_, POLLIN, deadline) == WaitOutcome::Expired) expired = true;
        }
        const long n = receive_some(at_most);
        if (n == 0) co_return HdcError::io("early eof");
        if (n > 0) continue;
        if (n != -EAGAIN && n != -EWOULDBLOCK) co_return HdcError::io_os(static_cast<int>(-n));
        if (expired) co_return HdcError::timeout();
        if (co_await rt_->ready(fd_, POLLIN, deadline) == WaitOutcome::Expired) {
            // Bytes that became ready together with the expiry still count.
            expired = true;
            if (receive_some(at_most) <= 0) co_return HdcError::timeout();
        }
    }
    co_return success();
}

Task<Result<std::size_t>> Connection::read_header(Deadline deadline, std::size_t at_most) {
    if (auto status = co_await fill(PACKET_HEADER_SIZE, deadline, at_most); !status)
        co_return std::move(status).error();
    auto length = parse_packet_header(buf_.get() + begin_);
    if (!length) begin_ += PACKET_HEADER_SIZE;  // the rejected payload stays unread
    co_return length;
}

std::optional<Result<std::string_view>> Connection::take_buffered_packet() {
    if (buffered() < PACKET_HEADER_SIZE) return std::nullopt;
    auto length = parse_packet_header(buf_.get() + begin_);
    if (!length) {
        begin_ += PACKET_HEADER_SIZE;  // the rejected payload stays unread
        return Result<std::string_view>(std::move(length).error());
    }
    const std::size_t n = length.value();
    if (buffered() < PACKET_HEADER_SIZE + n) return std::nullopt;
    // The bytes stay where they are until the next read makes room.
    const std::string_view payload(reinterpret_cast<const char*>(buf_.get() + begin_ + PACKET_HEADER_SIZE), n);
    begin_ += PACKET_HEADER_SIZE + n;
    return Result<std::string_view>(payload);
}

std::size_t Connection::wanted_for_packet() const noexcept {
    if (buffered() < PACKET_HEADER_SIZE) return PACKET_HEADER_SIZE;
    // The header was checked by take_buffered_packet.
    return PACKET_HEADER_SIZE + announced_length(buf_.get() + begin_);
}

bool PacketRead::await_ready() {
    if (result_) return true;
    // Right after a command the reply is rarely there yet: wait first rather
    // than spend a recv on finding nothing.
    if (std::exchange(conn_->awaiting_reply_, false) && conn_->buffered() == 0) return false;
    return advance(false);
}

void PacketRead::await_suspend(std::coroutine_handle<> waiter) {
    conn_->rt_->wait_with_step(waiter, conn_->fd_, POLLIN, deadline_, *this);
}

bool PacketRead::after_wait(WaitOutcome outcome) {
    // Bytes that became ready together with the expiry still count.
    const bool expired = outcome == WaitOutcome::Expired;
    if (advance(expired)) return true;
    if (!expired) return false;
    return complete(HdcError::timeout());
}

bool PacketRead::advance(bool expired) {
    Connection& conn = *conn_;
    for (;;) {
        if (auto packet = conn.take_buffered_packet()) return complete(std::move(*packet));
        conn.make_room(conn.wanted_for_packet());
        const long n = conn.receive_some();
        if (n > 0) continue;
        if (n == 0) return complete(expired ? HdcError::timeout() : HdcError::io("early eof"));
        if (n == -EAGAIN || n == -EWOULDBLOCK) return false;
        return complete(expired ? HdcError::timeout() : HdcError::io_os(static_cast<int>(-n)));
    }
}

Task<Result<std::string_view>> Connection::read_packet_into(TextSink& out, Deadline deadline,
                                                            std::size_t (*prefix_length)(std::string_view)) {
    // Only the header and the code go through the buffer; the text is
    // received in place, so a long reply is written to memory once.
    constexpr std::size_t PROBE = 2;
    auto length = co_await read_header(deadline, PACKET_HEADER_SIZE + PROBE);
    if (!length) co_return std::move(length).error();
    const std::size_t n = length.value();
    // The prefix decision needs the payload's first bytes.
    const std::size_t probe = std::min(n, PROBE);
    if (auto status = co_await fill(PACKET_HEADER_SIZE + probe, deadline, PACKET_HEADER_SIZE + probe); !status)
        co_return std::move(status).error();
    const auto* payload = reinterpret_cast<const char*>(buf_.get() + begin_ + PACKET_HEADER_SIZE);
    const std::size_t skip = prefix_length(std::string_view(payload, probe));
    const std::size_t text_length = n - skip;

    // What the buffer already holds is copied; the rest is received in place.
    char* text = out.prepare(text_length);
    const std::size_t held = std::min(buffered() - PACKET_HEADER_SIZE - skip, text_length);
    std::memcpy(text, payload + skip, held);
    unsigned char head[PACKET_HEADER_SIZE + 2];
    std::memcpy(head, buf_.get() + begin_, PACKET_HEADER_SIZE + skip);
    begin_ += PACKET_HEADER_SIZE + skip + held;

    std::size_t got = held;
    bool expired = false;
    while (got < text_length) {
        const ssize_t r = ::recv(fd_, text + got, text_length - got, 0);
        if (r > 0) {
            got += static_cast<std::size_t>(r);
            continue;
        }
        if (r == 0) co_return HdcError::io("early eof");
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) co_return HdcError::io_os(errno);
        if (expired || co_await rt_->ready(fd_, POLLIN, deadline) == WaitOutcome::Expired) {
            if (!expired) {
                expired = true;  // one more try: bytes ready at the expiry still count
                continue;
            }
            // Abandoned mid-packet: put back what was taken, so the next read continues it.
            unread(std::string_view(reinterpret_cast<const char*>(head), PACKET_HEADER_SIZE + skip),
                   std::string_view(text, got));
            co_return HdcError::timeout();
        }
    }
    co_return std::string_view(text, text_length);
}

void Connection::unread(std::string_view head, std::string_view body) {
    const std::size_t total = head.size() + body.size();
    make_room(total + buffered());
    // The buffer is empty here (the packet's bytes were all taken from it), so
    // the packet goes back at the front.
    std::memmove(buf_.get() + begin_ + total, buf_.get() + begin_, buffered());
    std::memcpy(buf_.get() + begin_, head.data(), head.size());
    std::memcpy(buf_.get() + begin_ + head.size(), body.data(), body.size());
    end_ += total;
}

}  // namespace vessik
