// The system's own text for an error code: strerror_r on POSIX (GNU or XSI,
// whichever the C library has), FormatMessage on Windows.
#pragma once

#include <string>

namespace vessik::platform {

std::string error_text(int code);

}  // namespace vessik::platform
