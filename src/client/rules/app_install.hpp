// Install and uninstall: command texts and the end markers of install. The
// install limit is INSTALL_REPLY_LIMIT, its replies collected by
// RepliesUntilMarker; uninstall is a single-reply exchange, unbounded.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vessik {

inline constexpr std::string_view INSTALL_MARKERS[] = {"Success", "success", "Fail", "fail"};

// "install [-r] [-s] PKG..." (an empty list keeps the blank after "install").
std::string install_command_text(std::span<const std::string> packages, bool replace, bool shared);

// "uninstall [-k] [-s] PACKAGE".
std::string uninstall_command_text(std::string_view package, bool keep_data, bool shared);

}  // namespace vessik
