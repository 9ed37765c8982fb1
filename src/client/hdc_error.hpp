// HdcError: the one error type of the client. Its message text is what
// Python callers see, so every wording here is part of the interface.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vessik {

class HdcError {
public:
    enum class Kind { Io, Protocol, NotConnected, InvalidBanner, Buffer, Timeout, Utf8 };

    struct Io {
        std::string text;  // the I/O error's own text
        int os_code = 0;   // errno for an operating-system failure, 0 otherwise
    };
    struct Protocol {
        std::string text;
    };
    struct NotConnected {};
    struct InvalidBanner {
        std::array<std::uint8_t, 12> banner;
    };
    struct Buffer {
        std::string text;
    };
    struct Timeout {};
    struct Utf8 {
        std::vector<std::uint8_t> bytes;
        std::size_t valid_up_to = 0;            // index of the first invalid byte
        std::optional<std::uint8_t> error_len;  // absent: input ended inside a sequence
    };

    // An operating-system failure: "<strerror> (os error N)".
    static HdcError io_os(int code);
    // An I/O failure the client raises itself ("early eof", "write zero", ...).
    static HdcError io(std::string text);
    static HdcError protocol(std::string text) { return HdcError(Protocol{std::move(text)}); }
    static HdcError not_connected() { return HdcError(NotConnected{}); }
    static HdcError invalid_banner(const std::array<std::uint8_t, 12>& banner) {
        return HdcError(InvalidBanner{banner});
    }
    static HdcError buffer(std::string text) { return HdcError(Buffer{std::move(text)}); }
    static HdcError timeout() { return HdcError(Timeout{}); }
    static HdcError utf8(Utf8 failure) { return HdcError(std::move(failure)); }

    // Out of line: errors are rare, and the moves need not be inlined everywhere.
    HdcError(HdcError&&) noexcept;
    HdcError& operator=(HdcError&&) noexcept;
    ~HdcError();
    // Errors are moved from where they arise to the caller, never copied.
    HdcError(const HdcError&) = delete;
    HdcError& operator=(const HdcError&) = delete;

    Kind kind() const noexcept { return static_cast<Kind>(payload_.index()); }
    template <class P>
    const P* get() const noexcept {
        return std::get_if<P>(&payload_);
    }

    // The full display text, e.g. "I/O error: early eof". Never fails.
    std::string message() const;

private:
    using Payload = std::variant<Io, Protocol, NotConnected, InvalidBanner, Buffer, Timeout, Utf8>;
    explicit HdcError(Payload payload) : payload_(std::move(payload)) {}
    Payload payload_;
};

}  // namespace vessik
