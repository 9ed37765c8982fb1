/*
 * Turns install and uninstall requests into command text and hands it to the shared exchange
 * helpers: install collects replies up to a marker, while uninstall takes a single reply.
 */
#include "client/app_install.hpp"

#include "client/async_client.hpp"
#include "client/collect_replies.hpp"
#include "client/command_text.hpp"

namespace vessik {

std::string install_command_text(std::span<const std::string> packages, bool replace, bool shared) {
    return command_with_options("install ", {{replace, "-r"}, {shared, "-s"}}, join_words(packages));
}

std::string uninstall_command_text(std::string_view package, bool keep_data, bool shared) {
    return command_with_options("uninstall ", {{keep_data, "-k"}, {shared, "-s"}}, package);
}

// This is a plain function, not a coroutine, so the packages are joined into the command text
// before the Task is returned and the span is not needed afterwards.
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
