#include "client/app_install.hpp"

#include <vector>

#include "client/async_client.hpp"

namespace vessik {

namespace {

std::string with_options(std::string_view word, std::vector<std::string_view> options, std::string_view rest) {
    std::string text(word);
    const std::string options_text = join_words(options);
    if (!options_text.empty()) {
        text += options_text;
        text += ' ';
    }
    text += rest;
    return text;
}

}  // namespace

std::string install_command_text(std::span<const std::string> packages, bool replace, bool shared) {
    std::vector<std::string_view> options;
    if (replace) options.push_back("-r");
    if (shared) options.push_back("-s");
    return with_options("install ", std::move(options), join_words(packages));
}

std::string uninstall_command_text(std::string_view package, bool keep_data, bool shared) {
    std::vector<std::string_view> options;
    if (keep_data) options.push_back("-k");
    if (shared) options.push_back("-s");
    return with_options("uninstall ", std::move(options), package);
}

Task<Result<std::string>> AsyncHdcClient::install(std::span<const std::string> packages, bool replace,
                                                  bool shared) {
    if (auto sent = co_await send_command(install_command_text(packages, replace, shared)); !sent)
        co_return std::move(sent).error();
    // Silence right after the send is not an error for install: it gives "".
    co_return co_await collect_replies(INSTALL_MARKERS, limits_.install_reply, OnSilence::EmptyText);
}

Task<Result<std::string>> AsyncHdcClient::uninstall(std::string_view package, bool keep_data, bool shared) {
    co_return co_await single_reply_command(uninstall_command_text(package, keep_data, shared));
}

}  // namespace vessik
