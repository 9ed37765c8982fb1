#include "client/hdc_error.hpp"

#include "client/overloaded.hpp"
#include "platform/error_text.hpp"

namespace vessik {

HdcError::HdcError(HdcError&&) noexcept = default;
HdcError& HdcError::operator=(HdcError&&) noexcept = default;
HdcError::~HdcError() = default;

HdcError HdcError::io_os(int code) {
    return HdcError(Io{platform::error_text(code) + " (os error " + std::to_string(code) + ")", code});
}

HdcError HdcError::io(std::string text) { return HdcError(Io{std::move(text), 0}); }

namespace {

std::string banner_list(const std::array<std::uint8_t, 12>& banner) {
    std::string out = "[";
    for (std::size_t i = 0; i < banner.size(); ++i) {
        if (i != 0) out += ", ";
        // to_string takes the byte as an int, so it is printed in decimal: the letter O appears as
        // 79.
        out += std::to_string(banner[i]);
    }
    return out + "]";
}

std::string utf8_text(const HdcError::Utf8& e) {
    // The plural is fixed, so a length of 1 at index 3 reads "invalid utf-8 sequence of 1 bytes
    // from index 3".
    if (e.error_len)
        return "invalid utf-8 sequence of " + std::to_string(*e.error_len) + " bytes from index " +
               std::to_string(e.valid_up_to);
    return "incomplete utf-8 byte sequence from index " + std::to_string(e.valid_up_to);
}

}  // namespace

std::string HdcError::message() const {
    return std::visit(
        Overloaded{
            [](const Io& e) { return "I/O error: " + e.text; },
            [](const Protocol& e) { return "Protocol error: " + e.text; },
            [](const NotConnected&) { return std::string("Not connected to HDC server"); },
            [](const InvalidBanner& e) { return "Invalid banner: expected 'OHOS HDC', got " + banner_list(e.banner); },
            [](const Buffer& e) { return "Buffer error: " + e.text; },
            [](const Timeout&) { return std::string("Operation timed out"); },
            [](const Utf8& e) { return "UTF-8 error: " + utf8_text(e); },
        },
        payload_);
}

}  // namespace vessik
