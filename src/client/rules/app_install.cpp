/*
 * Builds the install and uninstall command texts from a verb, flags each paired with the switch
 * that enables it, and the package names, which install joins with blanks.
 */
#include "client/rules/app_install.hpp"

#include "client/rules/replies_until_marker.hpp"
#include "client/rules/command_text.hpp"

namespace vessik {

std::string install_command_text(std::span<const std::string> packages, bool replace, bool shared) {
    return command_with_options("install ", {{replace, "-r"}, {shared, "-s"}}, join_words(packages));
}

std::string uninstall_command_text(std::string_view package, bool keep_data, bool shared) {
    return command_with_options("uninstall ", {{keep_data, "-k"}, {shared, "-s"}}, package);
}

}  // namespace vessik
