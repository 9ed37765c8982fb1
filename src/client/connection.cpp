#include "client/connection.hpp"

#include <algorithm>
#include <cstring>

#include "client/rules/reply_text.hpp"
#include "platform/socket.hpp"

namespace vessik {

namespace {

// One recv of this size usually brings a whole small reply, header and payload.
constexpr std::size_t INITIAL_BUFFER = 64 * 1024;
// Commands up to this size (header included) are framed on the stack.
constexpr std::size_t SMALL_PACKET = 512;

bool would_block(long n) { return platform::would_block(static_cast<int>(-n)); }

// How a receive that found neither bytes nor "try later" ends a read. Once the
// deadline has passed, the read has expired whatever the socket says.
ReadOutcome receive_failure(long n, bool expired) {
    if (expired) return Expired{};
    if (n == 0) return Failed{HdcError::io("early eof")};
    return Failed{HdcError::io_os(static_cast<int>(-n))};
}

}  // namespace

HdcError refused_packet_error(const PacketScan& scan) {
    if (scan.status == PacketScan::Status::ZeroLength) return HdcError::protocol("Received zero-length packet");
    return HdcError::protocol("Packet size " + std::to_string(scan.length) + " exceeds maximum " +
                              std::to_string(MAX_PACKET_SIZE));
}

Connection::Connection(Runtime& rt, platform::Socket fd) : rt_(&rt), fd_(fd) {}

void Connection::UniqueFd::close() noexcept {
    if (fd_ != platform::NO_SOCKET) platform::close_socket(std::exchange(fd_, platform::NO_SOCKET));
}

Task<Result<Connection>> Connection::connect(Runtime& rt, Endpoint endpoint, Deadline deadline) {
    const platform::Socket fd = platform::open_stream(endpoint.address.ss_family);
    if (fd == platform::NO_SOCKET) co_return HdcError::io_os(platform::last_error());
    Connection conn(rt, fd);
    const auto* address = reinterpret_cast<const sockaddr*>(&endpoint.address);
    const auto start = platform::start_connect(fd, address, endpoint.length);
    if (start == platform::ConnectStart::Connected) co_return std::move(conn);
    if (start == platform::ConnectStart::Failed) co_return HdcError::io_os(platform::last_error());
    if (co_await rt.ready(fd, platform::WRITABLE, deadline) == WaitOutcome::Expired) co_return HdcError::timeout();
    if (const int error = platform::connect_result(fd); error != 0) co_return HdcError::io_os(error);
    co_return std::move(conn);
}

HdcError oversized_payload_error(std::string_view payload) {
    return HdcError::buffer("Data size " + std::to_string(payload.size()) + " exceeds maximum packet size " +
                            std::to_string(MAX_PACKET_SIZE));
}

Task<Status> Connection::write_packet(std::string_view payload) {
    if (oversized_payload(payload)) return Task<Status>::ready(oversized_payload_error(payload));
    if (payload.size() + PACKET_HEADER_SIZE > SMALL_PACKET) return write_rest(*frame_packet(payload), 0);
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
        // A closed peer is reported as an error, never as SIGPIPE.
        const long n = platform::send_some(fd_, bytes.data() + sent, bytes.size() - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            awaiting_reply_ = true;
        } else if (n == 0) {
            return HdcError::io("write zero");
        } else if (platform::would_block(static_cast<int>(-n))) {
            return success();  // the caller waits for room
        } else {
            return HdcError::io_os(static_cast<int>(-n));
        }
    }
    return success();
}

Task<Status> Connection::write_rest(std::string packet, std::size_t sent) {
    for (;;) {
        if (auto status = send_some(packet, sent); !status || sent == packet.size()) co_return status;
        // Without a deadline only a stopped call expires: the packet stays half sent.
        if (co_await rt_->ready(fd_, platform::WRITABLE, std::nullopt) == WaitOutcome::Expired)
            co_return HdcError::timeout();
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

long Connection::receive_into_buffer(std::size_t room, std::size_t at_most) {
    make_room(room);
    const std::size_t space = capacity_ - end_;
    const std::size_t limit = at_most > buffered() ? std::min(space, at_most - buffered()) : space;
    const long n = receive(reinterpret_cast<char*>(buf_.get() + end_), limit);
    if (n > 0) end_ += static_cast<std::size_t>(n);
    return n;
}

bool Connection::holds_unread_bytes() {
    if (buffered() > 0) return true;
    // A peek that does not wait: the cheapest look measured (below poll and
    // FIONREAD). End of stream (0) and errors count as nothing waiting.
    return platform::has_bytes_waiting(fd_);
}

bool IntoBuffer::place(Connection& conn, const PacketScan& scan) {
    if (scan.status != PacketScan::Status::Complete) return false;
    // The bytes stay where they are until the next read makes room.
    payload_ = std::string_view(reinterpret_cast<const char*>(conn.unread().data()) + PACKET_HEADER_SIZE, scan.length);
    conn.consume(scan.consumed());
    return true;
}

bool IntoSink::place(Connection& conn, const PacketScan& scan) {
    // The header and the bytes that may be a code come through the buffer,
    // nothing more (before the header is there, `length` is 0).
    const std::size_t head = PACKET_HEADER_SIZE + std::min<std::size_t>(scan.length, CODE_PROBE);
    if (conn.buffered() < head) return false;
    const auto* payload = reinterpret_cast<const char*>(conn.unread().data() + PACKET_HEADER_SIZE);
    const std::size_t skip =
        command_code_length(std::string_view(payload, std::min<std::size_t>(scan.length, CODE_PROBE)));
    length_ = scan.length - skip;
    text_ = out_->prepare(length_);
    // What the buffer already holds is copied; the rest is received in place.
    got_ = std::min(conn.buffered() - PACKET_HEADER_SIZE - skip, length_);
    std::memcpy(text_, payload + skip, got_);
    conn.consume(PACKET_HEADER_SIZE + skip + got_);
    return true;
}

long IntoSink::receive_rest(Connection& conn) {
    const long n = conn.receive(text_ + got_, length_ - got_);
    if (n > 0) got_ += static_cast<std::size_t>(n);
    return n;
}

template <class Destination>
bool PacketRead<Destination>::await_ready() {
    if (result_) return true;
    if (conn_->should_wait_first()) return false;
    return advance(false);
}

template <class Destination>
void PacketRead<Destination>::await_suspend(std::coroutine_handle<> waiter) {
    conn_->rt_->wait_with_step(waiter, conn_->fd_, platform::READABLE, deadline_, *this);
}

template <class Destination>
bool PacketRead<Destination>::after_wait(WaitOutcome outcome) {
    const bool expired = outcome == WaitOutcome::Expired;
    if (advance(expired)) return true;
    if (!expired) return false;
    return complete(Expired{});
}

template <class Destination>
bool PacketRead<Destination>::stopped(long n, bool expired) {
    if (n < 0 && would_block(n)) return false;
    return complete(receive_failure(n, expired));
}

template <class Destination>
bool PacketRead<Destination>::advance(bool expired) {
    Connection& conn = *conn_;
    while (!placed_) {
        const PacketScan scan = scan_packet(conn.unread());
        if (scan.refused()) {
            conn.consume(scan.consumed());
            return complete(RefusedHeader{refused_packet_error(scan)});
        }
        if (destination_.place(conn, scan)) {
            placed_ = true;
            break;
        }
        const long n = conn.receive_into_buffer(destination_.head_room(scan), destination_.head_cap(scan));
        if (n <= 0) return stopped(n, expired);
    }
    while (!destination_.filled()) {
        const long n = destination_.receive_rest(conn);
        if (n <= 0) return stopped(n, expired);
    }
    return complete(Payload{destination_.payload()});
}

template class PacketRead<IntoBuffer>;
template class PacketRead<IntoSink>;

}  // namespace vessik
