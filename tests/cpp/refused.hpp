// What a connect to a port where nothing listens fails with: the system's own
// code and text. On Linux the text is pinned to the letter; on Windows it is
// whatever the system says, followed by Winsock's number.
#pragma once

#include <cerrno>
#include <string>

#include "platform/error_text.hpp"
#include "platform/socket.hpp"

namespace vessik::testing {

#ifdef _WIN32
inline constexpr int REFUSED_CODE = WSAECONNREFUSED;
inline const std::string REFUSED = "I/O error: " + platform::error_text(WSAECONNREFUSED) + " (os error 10061)";
#else
inline constexpr int REFUSED_CODE = ECONNREFUSED;
inline const std::string REFUSED = "I/O error: Connection refused (os error 111)";
#endif

}  // namespace vessik::testing
