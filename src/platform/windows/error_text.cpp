/*
 * Fetches the system's message in the user's default language and trims it to fit into a line.
 */
#include "platform/error_text.hpp"

#include <windows.h>

namespace vessik::platform {

std::string error_text(int code) {
    char buf[512];
    // Inserts such as %1 stay as written, since no arguments are passed.
    const DWORD length =
        ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(code),
                         MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buf, sizeof buf, nullptr);
    // A failed lookup returns length 0, which ends as "Unknown error".
    std::string text(buf, length);
    // The system's text ends with a line break.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text.empty() ? "Unknown error" : text;
}

}  // namespace vessik::platform
