// Fake HDC server for benchmarking: answers as fast as the machine allows so
// that the client, not the server, is what a run measures.
//
//   fast_server [--hilog-bytes N] [--idle SECONDS]
//
// Listens on 127.0.0.1 with a kernel-chosen port and prints that port as the
// first stdout line. One thread per connection. Exits on SIGTERM/SIGINT, or
// once no connection has been open for --idle seconds.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// Accepts client connections on loopback and answers each with canned replies from its own
// detached thread. main polls the listener and hands accepted descriptors to serve, which sends a
// handshake, checks the client's answer and then loops: PacketReader cuts the incoming stream into
// length-prefixed packets, and send_reply or send_hilog writes the response. The threads share the
// log text, which is built once and then only read, and two atomics, g_open and g_last_close_ms,
// from which main decides when the server has been idle long enough.
constexpr std::size_t kMaxPayload = 523264;
constexpr std::size_t kHandshakeSize = 44;
// Every reply carries command code 1, little-endian.
constexpr unsigned char kCode[2] = {0x01, 0x00};
// raw_client compares against the same id without the newline, so the two must change together.
constexpr std::string_view kDevice = "DEV0000000000001\n";

volatile std::sig_atomic_t g_stop = 0;
std::atomic<int> g_open{0};
// Steady-clock milliseconds. Set at startup too, so a server that never gets a client also times
// out.
std::atomic<std::int64_t> g_last_close_ms{0};

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void on_signal(int) { g_stop = 1; }

// Log text shared by every hilog stream: one max-size payload's worth of
// plausible ASCII lines, sent again and again.
std::string make_log_text() {
    // The command code counts towards the payload limit: 523264 - 2 = 523262 bytes of text make a
    // packet of exactly kMaxPayload.
    const std::size_t size = kMaxPayload - sizeof kCode;
    std::string text;
    // The loop overshoots by less than one line, and a line fits in 128 bytes, so the string never
    // reallocates.
    text.reserve(size + 128);
    char line[128];
    for (unsigned i = 0; text.size() < size; ++i) {
        int n =
            std::snprintf(line, sizeof line, "01-01 12:%02u:%02u.%03u  %5u  %5u I A03200/bench: sample log line %07u\n",
                          (i / 60000) % 60, (i / 1000) % 60, i % 1000, 1000 + i % 97, 2000 + i % 89, i);
        text.append(line, static_cast<std::size_t>(n));
    }
    // This may cut the last line short, but the text is ASCII, so no character is split.
    text.resize(size);
    return text;
}

const std::string& log_text() {
    static const std::string text = make_log_text();
    return text;
}

// Sends everything or returns false. It advances the caller's iovec array in place, so the array
// can't be reused afterwards.
bool send_all(int fd, iovec* iov, int count) {
    while (count > 0) {
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<std::size_t>(count);
        ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        auto left = static_cast<std::size_t>(n);
        // Skips the entries that went out whole, then trims the partial one. With entries of 6 and
        // 100 bytes and 50 sent, the first is dropped, 44 is left, and the second resumes at
        // offset 44 with 56 bytes to go.
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return true;
}

void put_be32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// One reply packet: header, command code, text; a single sendmsg in the common case.
bool send_reply(int fd, const char* text, std::size_t len) {
    unsigned char head[6];
    // The length covers the code and the text but not itself, so "ok" is announced as 4.
    put_be32(head, static_cast<std::uint32_t>(len + sizeof kCode));
    std::memcpy(head + 4, kCode, sizeof kCode);
    iovec iov[2] = {{head, sizeof head}, {const_cast<char*>(text), len}};
    return send_all(fd, iov, len ? 2 : 1);
}

bool send_reply(int fd, std::string_view text) { return send_reply(fd, text.data(), text.size()); }

// Splits total into packets that each start again at the top of the text. The default 268435456
// bytes become 513 full chunks and one of 2050. The closing reply without text marks the end, and
// a total of 0 sends just that.
bool send_hilog(int fd, std::uint64_t total) {
    const std::string& text = log_text();
    while (total > 0) {
        std::size_t chunk = total < text.size() ? static_cast<std::size_t>(total) : text.size();
        if (!send_reply(fd, text.data(), chunk)) return false;
        total -= chunk;
    }
    return send_reply(fd, std::string_view{});
}

// Buffered packet reader: one recv usually brings a whole command.
class PacketReader {
public:
    explicit PacketReader(int fd) : fd_(fd), buf_(64 * 1024) {}

    // False on end of stream, socket error or a malformed length.
    bool next(std::string& payload) {
        unsigned char head[4];
        if (!take(head, sizeof head)) return false;
        std::uint32_t n =
            (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) | (std::uint32_t{head[2]} << 8) | head[3];
        // Checked before the resize, so a bad length can't cause a huge allocation. The stream has
        // no way to resynchronise after this, so the caller has to drop the connection.
        if (n == 0 || n > kMaxPayload) return false;
        payload.resize(n);
        return take(payload.data(), n);
    }

private:
    bool take(void* dst, std::size_t n) {
        auto* out = static_cast<char*>(dst);
        while (n > 0) {
            // Refilling only when the buffer is empty lets recv write from index 0 without losing
            // unread bytes. Bytes of a following packet stay between begin_ and end_ for the next
            // call.
            if (begin_ == end_) {
                ssize_t got = recv(fd_, buf_.data(), buf_.size(), 0);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) return false;
                begin_ = 0;
                end_ = static_cast<std::size_t>(got);
            }
            std::size_t k = std::min(n, end_ - begin_);
            std::memcpy(out, buf_.data() + begin_, k);
            begin_ += k;
            out += k;
            n -= k;
        }
        return true;
    }

    int fd_;
    std::vector<char> buf_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// Owns fd. A failed send, a failed read or a wrong banner falls through to the one cleanup at the
// end.
void serve(int fd, std::uint32_t channel, std::uint64_t hilog_bytes) {
    int one = 1;
    // The shell reply is two small sends in a row; without this the second could wait for the
    // first to be acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    unsigned char hello[4 + kHandshakeSize] = {};
    put_be32(hello, kHandshakeSize);
    std::memcpy(hello + 4, "OHOS HDC", 8);
    // The channel sits at offset 12 of the record, after the 8-byte banner and four zero bytes.
    put_be32(hello + 4 + 12, channel);
    iovec iov{hello, sizeof hello};
    PacketReader reader(fd);
    std::string packet;

    if (send_all(fd, &iov, 1) && reader.next(packet) && packet.size() >= 8 && packet.compare(0, 8, "OHOS HDC") == 0) {
        bool ok = true;
        while (ok && reader.next(packet)) {
            std::string_view cmd = packet;
            if (cmd == "list targets") {
                ok = send_reply(fd, kDevice);
            } else if (cmd == "hilog" || cmd.substr(0, 6) == "hilog ") {
                ok = send_hilog(fd, hilog_bytes);
            } else if (cmd.substr(0, 6) == "shell ") {
                ok = send_reply(fd, "ok") && send_reply(fd, std::string_view{});
            } else if (cmd == "wait") {
                ok = send_reply(fd, kDevice);
            } else {
                ok = send_reply(fd, "[Fail]Unknown command\n");
            }
        }
    }
    close(fd);
    // The time must be stored before the count drops. Otherwise main could see no open connection
    // together with an old close time and exit at once.
    g_last_close_ms = now_ms();
    --g_open;
}

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: fast_server [--hilog-bytes N] [--idle SECONDS]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t hilog_bytes = 256ull << 20;
    double idle_seconds = 60;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (i + 1 >= argc) usage();
        if (arg == "--hilog-bytes") {
            hilog_bytes = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--idle") {
            idle_seconds = std::strtod(argv[++i], nullptr);
        } else {
            usage();
        }
    }

    // No SA_RESTART: a signal must wake the poll below.
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || listen(lfd, 512) < 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
        std::perror("fast_server: listen");
        return 1;
    }
    log_text();  // built before the first client waits on it
    std::printf("%u\n", ntohs(addr.sin_port));
    // Stdout is fully buffered when it is a pipe, so without the flush a parent waiting for the
    // port would not see it.
    std::fflush(stdout);

    g_last_close_ms = now_ms();
    std::uint32_t channel = 0x1000;
    const auto idle_ms = static_cast<std::int64_t>(idle_seconds * 1000);
    while (!g_stop) {
        pollfd p{lfd, POLLIN, 0};
        // The timeout bounds how late the idle check runs, and how late a signal is noticed that
        // lands just before poll starts.
        int r = poll(&p, 1, 250);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) {
            if (g_open == 0 && now_ms() - g_last_close_ms > idle_ms) break;
            continue;
        }
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Raised before the thread starts, so the idle test can't miss a connection that was just
        // accepted.
        ++g_open;
        std::thread(serve, fd, channel++, hilog_bytes).detach();
    }
    close(lfd);
    // Detached threads may still be writing; _exit skips static destructors they use.
    std::fflush(stdout);
    _exit(0);
}
