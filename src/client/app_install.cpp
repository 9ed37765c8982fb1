#include "client/app_install.hpp"

#include <array>

#include "client/async_client.hpp"
#include "client/collect_replies.hpp"
#include "client/command_text.hpp"

namespace vessik {

namespace {

// The option words of the flags that are set, in their fixed order.
std::string two_flag_command(std::string_view word, bool first, std::string_view first_word, bool second,
                             std::string_view second_word, std::string_view rest) {
    std::array<std::string_view, 2> options;
    std::size_t n = 0;
    if (first) options[n++] = first_word;
    if (second) options[n++] = second_word;
    return command_with_options(word, std::span(options.data(), n), rest);
}

}  // namespace

std::string install_command_text(std::span<const std::string> packages, bool replace, bool shared) {
    return two_flag_command("install ", replace, "-r", shared, "-s", join_words(packages));
}

std::string uninstall_command_text(std::string_view package, bool keep_data, bool shared) {
    return two_flag_command("uninstall ", keep_data, "-k", shared, "-s", package);
}

Task<Result<std::string>> AsyncHdcClient::install(std::span<const std::string> packages, bool replace,
                                                  bool shared) {
    // Silence right after the send is not an error for install: it gives "".
    return collect_replies(install_command_text(packages, replace, shared), INSTALL_MARKERS, limits_.install_reply,
                           OnSilence::EmptyText);
}

Task<Result<std::string>> AsyncHdcClient::uninstall(std::string_view package, bool keep_data, bool shared) {
    return single_reply_command(uninstall_command_text(package, keep_data, shared));
}

}  // namespace vessik
