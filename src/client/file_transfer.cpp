/*
 * Builds the command texts for sending and receiving files and gathers the replies to them. Both
 * directions take the same path: the two paths are checked and joined with the option flags, the
 * text is sent, and replies are collected until one of them, or silence, ends the wait. A bad path
 * fails before anything is sent.
 */
#include "client/file_transfer.hpp"

#include <vector>

#include "client/async_client.hpp"

namespace vessik {

namespace {

// Leaves no blank at either end, and an empty list gives an empty string; transfer_command_text
// relies on that to tell that no flag is set.
template <class Words>
std::string join(const Words& words) {
    std::string out;
    bool first = true;
    for (const auto& word : words) {
        if (!first) out += ' ';
        out += word;
        first = false;
    }
    return out;
}

std::string option_text(const FileTransferOptions& o) {
    std::vector<std::string_view> words;
    if (o.hold_timestamp) words.push_back("-a");
    if (o.sync_mode) words.push_back("-sync");
    if (o.compress) words.push_back("-z");
    if (o.mode_sync) words.push_back("-m");
    return join_words(words);
}

bool valid_path(std::string_view path) { return !path.empty() && path.find('\0') == std::string_view::npos; }

// The word brings its own trailing blank, so the flags only need one after them: "file send " with
// hold_timestamp and compress set, for paths a and b, gives "file send -a -z a b".
Result<std::string> transfer_command_text(std::string_view word, std::string_view first, std::string_view second,
                                          const FileTransferOptions& options) {
    if (!valid_path(second) || !valid_path(first)) return HdcError::protocol("Invalid file path");
    std::string text(word);
    const std::string options_text = option_text(options);
    if (!options_text.empty()) {
        text += options_text;
        text += ' ';
    }
    text += first;
    text += ' ';
    text += second;
    return text;
}

}  // namespace

std::string join_words(std::span<const std::string_view> words) { return join(words); }
std::string join_words(std::span<const std::string> words) { return join(words); }

Result<std::string> file_send_command_text(std::string_view local_path, std::string_view remote_path,
                                           const FileTransferOptions& options) {
    return transfer_command_text("file send ", local_path, remote_path, options);
}

Result<std::string> file_recv_command_text(std::string_view remote_path, std::string_view local_path,
                                           const FileTransferOptions& options) {
    return transfer_command_text("file recv ", remote_path, local_path, options);
}

bool contains_marker(std::string_view reply, std::span<const std::string_view> markers) noexcept {
    for (std::string_view marker : markers)
        if (reply.find(marker) != std::string_view::npos) return true;
    return false;
}

// The limit starts afresh for each read, so it bounds the silence between replies and not the
// whole transfer.
Task<Result<std::string>> AsyncHdcClient::collect_replies(std::span<const std::string_view> markers,
                                                          Duration limit, OnSilence on_silence) {
    std::string collected;
    for (;;) {
        auto reply = co_await read_response(deadline_after(limit));
        if (!reply) {
            // An error other than a timeout discards the text collected so far.
            if (reply.error().kind() != HdcError::Kind::Timeout) co_return std::move(reply).error();
            // Silence after some text counts as the end of the answer. Silence from the start is a
            // timeout error, unless the caller chose EmptyText.
            if (!collected.empty() || on_silence == OnSilence::EmptyText) co_return collected;
            co_return HdcError::timeout();
        }
        if (reply->empty()) co_return collected;
        collected += reply.value();
        // Searched after the append, so the reply that holds the marker is part of the result.
        if (contains_marker(reply.value(), markers)) co_return collected;
    }
}

Task<Result<std::string>> AsyncHdcClient::file_send(std::string_view local_path, std::string_view remote_path,
                                                    FileTransferOptions options) {
    auto text = file_send_command_text(local_path, remote_path, options);
    if (!text) co_return std::move(text).error();
    if (auto sent = co_await send_command(text.value()); !sent) co_return std::move(sent).error();
    // With OnSilence::Fail a transfer that gets no reply is reported as a timeout, not as an empty
    // text.
    co_return co_await collect_replies(FILE_TRANSFER_MARKERS, limits_.file_transfer_reply, OnSilence::Fail);
}

Task<Result<std::string>> AsyncHdcClient::file_recv(std::string_view remote_path, std::string_view local_path,
                                                    FileTransferOptions options) {
    auto text = file_recv_command_text(remote_path, local_path, options);
    if (!text) co_return std::move(text).error();
    if (auto sent = co_await send_command(text.value()); !sent) co_return std::move(sent).error();
    co_return co_await collect_replies(FILE_TRANSFER_MARKERS, limits_.file_transfer_reply, OnSilence::Fail);
}

}  // namespace vessik
