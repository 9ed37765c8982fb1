// Raw blocking-socket HDC client: the yardstick the extension is held to.
// It does the same work per call as the module (framing, command-code
// removal, strict UTF-8 check, line splitting) with nothing in between.
//
//   raw_client ADDR rtt N [--warmup W]        list targets round trips
//   raw_client ADDR stream BYTES [--prefault X]   one hilog of BYTES text
//   raw_client ADDR connect N [--warmup W]    connect + handshake + close
//
// Prints one JSON line with the measurement.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Runs one benchmark scenario over a blocking socket and prints the timing as a JSON line. main
// reads the arguments and picks a runner for round trips, a stream or repeated connects; the
// runner builds a Connection, whose constructor returns only once the handshake is done, and takes
// clock and CPU readings around the measured part. Packets are a four-byte big-endian length and a
// payload, from which a known command code is removed before the rest is checked as UTF-8. Errors
// travel as exceptions from fail to main, which prints them and returns 1.
constexpr std::size_t kMaxPayload = 523264;
constexpr std::size_t kHandshakeSize = 44;
constexpr std::string_view kExpectedDevice = "DEV0000000000001";

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// Decides whether the first two bytes of a payload, read little-endian, are a code or already
// text. Two printable ASCII characters give at least 0x2020 = 8224, above the largest code, so
// ordinary text isn't mistaken for one.
bool is_known_code(unsigned code) {
    if (code <= 14) return code != 3 && code != 11 && code != 12;
    return (code >= 1001 && code <= 1003) || code == 2000 || code == 2001 || code == 3000 || code == 3003 ||
           code == 3004;
}

// Strict UTF-8: no overlongs, no surrogates, nothing past U+10FFFF, no cut sequence.
bool valid_utf8(const unsigned char* p, std::size_t n) {
    const unsigned char* end = p + n;
    while (p < end) {
        // ASCII runs dominate log text; test eight bytes at a time.
        while (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            // The mask tests the top bit of all eight bytes, so byte order doesn't matter. On a
            // hit p stays at the start of the word and the code below moves one character on
            // before trying again.
            if (w & 0x8080808080808080ull) break;
            p += 8;
        }
        if (p == end) break;
        unsigned c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t len;
        // These bounds apply to the second byte alone. Raising lo after E0 and F0 shuts out
        // overlong forms, lowering hi after ED shuts out surrogates (ED A0 80 would be U+D800),
        // and lowering it after F4 stops at U+10FFFF.
        unsigned lo = 0x80, hi = 0xBF;
        // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // Has to come before p[1] is read. Callers check each packet by itself, so a character
        // must end in the packet it begins in.
        if (static_cast<std::size_t>(end - p) < len) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (std::size_t i = 2; i < len; ++i)
            if ((p[i] & 0xC0) != 0x80) return false;
        p += len;
    }
    return true;
}

std::uint32_t get_be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void put_be32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

sockaddr_in parse_addr(const std::string& text) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) fail("address must be HOST:PORT");
    std::string host = text.substr(0, colon);
    // inet_pton takes numeric addresses only, so this one name is mapped by hand.
    if (host == "localhost") host = "127.0.0.1";
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))));
    if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) fail("bad IPv4 address " + host);
    return sa;
}

// Owns one socket, hence no copying. The bytes between begin_ and end_ of buf_ have been received
// but not yet handed out.
class Connection {
public:
    explicit Connection(const sockaddr_in& sa) : buf_(64 * 1024) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) fail(std::string("socket: ") + std::strerror(errno));
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) < 0) {
            // close may overwrite errno, so it is saved for the message.
            int e = errno;
            close(fd_);
            fail(std::string("connect: ") + std::strerror(e));
        }
        handshake();
    }
    ~Connection() { close(fd_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void send_bytes(const void* data, std::size_t n) {
        auto* p = static_cast<const char*>(data);
        while (n > 0) {
            ssize_t k = send(fd_, p, n, MSG_NOSIGNAL);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) fail(std::string("send: ") + std::strerror(errno));
            p += k;
            n -= static_cast<std::size_t>(k);
        }
    }

    // Exactly n bytes. Buffered mode refills a 64 KiB buffer (one recv per
    // small reply); direct mode lands the bytes in dst without a copy.
    void read_exact(void* dst, std::size_t n, bool buffered) {
        auto* out = static_cast<char*>(dst);
        // Both modes drain the buffer first, because an earlier buffered read may have pulled in
        // bytes that belong to this one. If n is still above zero afterwards, the buffer is empty
        // and may be overwritten.
        std::size_t k = std::min(n, end_ - begin_);
        std::memcpy(out, buf_.data() + begin_, k);
        begin_ += k;
        out += k;
        n -= k;
        while (n > 0) {
            // Even in buffered mode a remainder of 64 KiB or more goes straight to dst. A
            // 100000-byte payload is received directly until fewer than 65536 bytes are missing,
            // and only the tail passes through the buffer.
            if (buffered && n < buf_.size()) {
                begin_ = 0;
                end_ = recv_some(buf_.data(), buf_.size());
                k = std::min(n, end_);
                std::memcpy(out, buf_.data(), k);
                begin_ = k;
            } else {
                // Asks for no more than n, so nothing of the next packet is consumed.
                k = recv_some(out, n);
            }
            out += k;
            n -= k;
        }
    }

    // Both limits are enforced here, before read_packet sizes a string by the result.
    std::uint32_t read_length(bool buffered) {
        unsigned char head[4];
        read_exact(head, sizeof head, buffered);
        std::uint32_t n = get_be32(head);
        if (n == 0) fail("zero-length packet");
        if (n > kMaxPayload) fail("packet too large: " + std::to_string(n));
        return n;
    }

    void read_packet(std::string& payload) {
        payload.resize(read_length(true));
        read_exact(payload.data(), payload.size(), true);
    }

private:
    // Returns at least 1. End of stream is an error here because callers ask only while they still
    // need bytes.
    std::size_t recv_some(void* dst, std::size_t n) {
        for (;;) {
            ssize_t k = recv(fd_, dst, n, 0);
            if (k > 0) return static_cast<std::size_t>(k);
            if (k == 0) fail("early eof");
            if (errno != EINTR) fail(std::string("recv: ") + std::strerror(errno));
        }
    }

    // The server speaks first. The answer repeats the first 12 bytes of its record and leaves the
    // following 32 zero; a record of 108 bytes or more also gets its 64 bytes from offset 44 back,
    // since 44 + 64 = 108. A record of 44 to 107 bytes gets the short form.
    void handshake() {
        std::string record;
        read_packet(record);
        if (record.size() < kHandshakeSize) fail("handshake too short");
        if (record.compare(0, 8, "OHOS HDC") != 0) fail("bad banner");
        bool long_form = record.size() >= 108;
        std::size_t size = long_form ? 108 : kHandshakeSize;
        unsigned char answer[4 + 108] = {};
        put_be32(answer, static_cast<std::uint32_t>(size));
        std::memcpy(answer + 4, record.data(), 12);
        if (long_form) std::memcpy(answer + 4 + 44, record.data() + 44, 64);
        send_bytes(answer, 4 + size);
    }

    int fd_ = -1;
    std::vector<char> buf_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

void send_command(Connection& c, std::string_view text) {
    // Prefix and text share one buffer so that they leave in one send: "list targets" becomes 00
    // 00 00 0c and 12 characters, 16 bytes in all.
    std::string packet(4 + text.size(), '\0');
    put_be32(reinterpret_cast<unsigned char*>(packet.data()), static_cast<std::uint32_t>(text.size()));
    std::memcpy(packet.data() + 4, text.data(), text.size());
    c.send_bytes(packet.data(), packet.size());
}

// The result points into payload and is valid only until payload changes. A payload that is too
// short or has no known code is kept whole as text.
std::string_view reply_text(const std::string& payload) {
    std::string_view text = payload;
    if (text.size() >= 2) {
        auto* b = reinterpret_cast<const unsigned char*>(text.data());
        if (is_known_code(b[0] | (unsigned{b[1]} << 8))) text.remove_prefix(2);
    }
    if (!valid_utf8(reinterpret_cast<const unsigned char*>(text.data()), text.size())) fail("invalid UTF-8 in reply");
    return text;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Device ids are the non-blank lines of the reply.
std::size_t count_targets(std::string_view text, std::string_view& first) {
    std::size_t count = 0;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        // Without a newline nl is npos and substr takes the whole rest, so an unterminated last
        // line still counts.
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
        while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
        if (line.empty()) continue;
        // first is written for the first non-blank line only and stays untouched when there is
        // none.
        if (count++ == 0) first = line;
    }
    return count;
}

// User plus kernel time of the whole process; only the difference between two calls is meaningful.
double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// VmRSS or VmHWM from /proc/self/status, in bytes.
long long status_bytes(const char* field) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long long kb = -1;
    std::size_t flen = std::strlen(field);
    // Requiring the colon right after the name makes the match cover the whole field name. atoll
    // skips the padding and stops at the unit, and the kilobytes become bytes below; -1 means the
    // field wasn't found.
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, flen) == 0 && line[flen] == ':') kb = std::atoll(line + flen + 1);
    std::fclose(f);
    return kb < 0 ? -1 : kb * 1024;
}

// Writing 5 to clear_refs resets the peak RSS, so the peak seen later belongs
// to the measured part only.
void reset_peak_rss() {
    FILE* f = std::fopen("/proc/self/clear_refs", "w");
    // Not fatal: the peak then covers the whole life of the process.
    if (!f) return;
    std::fputs("5", f);
    std::fclose(f);
}

void one_round_trip(Connection& c, std::string& payload) {
    send_command(c, "list targets");
    c.read_packet(payload);
    std::string_view first;
    // count_targets fills first before the right-hand side of || reads it.
    if (count_targets(reply_text(payload), first) != 1 || first != kExpectedDevice)
        fail("unexpected list targets reply");
}

void run_rtt(const sockaddr_in& sa, long n, long warmup) {
    Connection c(sa);
    std::string payload;
    // The string is reused for every reply, so short replies cause no allocation inside the timed
    // loop.
    payload.reserve(256);
    for (long i = 0; i < warmup; ++i) one_round_trip(c, payload);
    double cpu0 = cpu_seconds(), t0 = now();
    for (long i = 0; i < n; ++i) one_round_trip(c, payload);
    double secs = now() - t0, cpu = cpu_seconds() - cpu0;
    std::printf(
        "{\"client\": \"raw\", \"scenario\": \"rtt\", \"n\": %ld, \"seconds\": %.6f, "
        "\"us_per_op\": %.3f, \"cpu_seconds\": %.6f}\n",
        n, secs, secs * 1e6 / static_cast<double>(n), cpu);
}

void run_connect(const sockaddr_in& sa, long n, long warmup) {
    for (long i = 0; i < warmup; ++i) Connection c(sa);
    double cpu0 = cpu_seconds(), t0 = now();
    // c lives for one iteration, so each pass pays for connect, handshake and close.
    for (long i = 0; i < n; ++i) Connection c(sa);
    double secs = now() - t0, cpu = cpu_seconds() - cpu0;
    std::printf(
        "{\"client\": \"raw\", \"scenario\": \"connect\", \"n\": %ld, \"seconds\": %.6f, "
        "\"us_per_op\": %.3f, \"cpu_seconds\": %.6f}\n",
        n, secs, secs * 1e6 / static_cast<double>(n), cpu);
}

// Touch and free memory first: on a VM, pages freed shortly before may have
// gone back to the host and fault in slower; every contender starts alike.
void prefault(std::size_t bytes) {
    if (bytes == 0) return;
    void* p = std::malloc(bytes);
    if (!p) return;
    // Writing is what makes the pages resident; malloc alone may only reserve addresses.
    std::memset(p, 1, bytes);
    std::free(p);
}

void run_stream(const sockaddr_in& sa, long long expected, double prefault_x) {
    Connection c(sa);
    prefault(static_cast<std::size_t>(static_cast<double>(expected) * prefault_x));
    // The order matters: prefault would raise the peak, so the reset follows it, and the baseline
    // is read last, just before the clock starts.
    reset_peak_rss();
    long long rss0 = status_bytes("VmRSS");

    double cpu0 = cpu_seconds(), t0 = now();
    send_command(c, "hilog");
    std::size_t cap = 1 << 20, len = 0;
    auto* out = static_cast<unsigned char*>(std::malloc(cap));
    if (!out) fail("out of memory");
    for (;;) {
        // Unbuffered: a buffered header read would pull payload through the buffer.
        std::uint32_t n = c.read_length(false);
        // The code goes to a side buffer so the text lands in place, uncopied.
        unsigned char code[2];
        // A one-byte packet has no room for a code, so only that byte is read.
        std::size_t head = std::min<std::size_t>(n, 2);
        c.read_exact(code, head, false);
        std::size_t text = n;
        // keep is how many of the bytes in code are really text. For a full packet with a known
        // code, n = 523264 gives text = 523262 and keep = 0; with an unknown code text stays n and
        // both bytes are put back in front.
        std::size_t keep = head;
        if (n >= 2 && is_known_code(code[0] | (unsigned{code[1]} << 8))) {
            text -= 2;
            keep = 0;
        }
        // A packet with a code and no text ends the stream.
        if (text == 0) break;
        // Doubling from 1 MiB keeps the number of reallocations small. Growing before the copy
        // guarantees room for the whole packet.
        if (len + text > cap) {
            while (len + text > cap) cap *= 2;
            auto* grown = static_cast<unsigned char*>(std::realloc(out, cap));
            if (!grown) fail("out of memory");
            out = grown;
        }
        std::memcpy(out + len, code, keep);
        c.read_exact(out + len + keep, n - head, false);
        if (!valid_utf8(out + len, text)) fail("invalid UTF-8 in hilog reply");
        len += text;
    }
    double secs = now() - t0, cpu = cpu_seconds() - cpu0;
    long long peak = status_bytes("VmHWM");
    std::free(out);
    if (static_cast<long long>(len) != expected)
        fail("hilog gave " + std::to_string(len) + " bytes, expected " + std::to_string(expected));
    // Peak memory above the baseline per byte of text; 1.0 would mean growth equal to the text
    // itself.
    double growth = len ? static_cast<double>(peak - rss0) / static_cast<double>(len) : 0.0;
    std::printf(
        "{\"client\": \"raw\", \"scenario\": \"stream\", \"bytes\": %zu, \"seconds\": %.6f, "
        "\"mb_per_s\": %.3f, \"cpu_seconds\": %.6f, \"rss_growth_x\": %.4f}\n",
        len, secs, static_cast<double>(len) / secs / 1e6, cpu, growth);
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: raw_client ADDR rtt N [--warmup W]\n"
                 "       raw_client ADDR stream BYTES [--prefault X]\n"
                 "       raw_client ADDR connect N [--warmup W]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) usage();
    std::string mode = argv[2];
    long long count = std::atoll(argv[3]);
    long warmup = 0;
    double prefault_x = 0;
    for (int i = 4; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (i + 1 >= argc) usage();
        if (arg == "--warmup") {
            warmup = std::atol(argv[++i]);
        } else if (arg == "--prefault") {
            prefault_x = std::atof(argv[++i]);
        } else {
            usage();
        }
    }
    // The runners divide by the count, so zero is refused. atoll gives 0 for text that isn't a
    // number, which therefore ends here as well.
    if (count <= 0) usage();
    try {
        sockaddr_in sa = parse_addr(argv[1]);
        if (mode == "rtt") {
            run_rtt(sa, static_cast<long>(count), warmup);
        } else if (mode == "stream") {
            run_stream(sa, count, prefault_x);
        } else if (mode == "connect") {
            run_connect(sa, static_cast<long>(count), warmup);
        } else {
            usage();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "raw_client: %s\n", e.what());
        return 1;
    }
    return 0;
}
