#include "platform/error_text.hpp"

#include <cstring>

namespace vessik::platform {

namespace {

// GNU strerror_r returns the text, which may not live in buf.
[[maybe_unused]] const char* text_of(const char* returned, const char*) { return returned; }
// XSI strerror_r fills buf and returns 0.
[[maybe_unused]] const char* text_of(int returned, const char* buf) {
    return returned == 0 || buf[0] != '\0' ? buf : "Unknown error";
}

}  // namespace

std::string error_text(int code) {
    char buf[256];
    buf[0] = '\0';
    return text_of(strerror_r(code, buf, sizeof buf), buf);
}

}  // namespace vessik::platform
