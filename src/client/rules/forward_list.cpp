// Built against the simulator's list (hdcsim): each task's text, as "fport"
// or "rport" was given it, then four blanks and "[Forward]" or "[Reverse]",
// one task a line; "[Empty]" when there is none. A server whose lines begin
// with one more word (a device's serial, say) is read too: a first word that
// is no forward node is passed over.
#include "client/rules/forward_list.hpp"

#include <optional>

#include "client/rules/forward_node.hpp"

namespace vessik {

namespace {

constexpr std::string_view DIRECTION_MARKERS[] = {"[Forward]", "[Reverse]"};
constexpr std::string_view BLANKS = " \t";

std::string_view trimmed(std::string_view text) noexcept {
    const auto first = text.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

// The line without its direction marker, if it has one, and without the
// blanks around.
std::string_view without_direction(std::string_view line) noexcept {
    line = trimmed(line);
    for (const std::string_view marker : DIRECTION_MARKERS)
        if (line.ends_with(marker)) return trimmed(line.substr(0, line.size() - marker.size()));
    return line;
}

bool is_node(std::string_view text) { return static_cast<bool>(ForwardNode::parse(text)); }

// Whether `task` is two forward nodes joined by a blank. Names may hold
// blanks, so the cut goes, as where the server made the task, before the
// first later word that is a node by itself. One cut, not every blank tried:
// a hostile line of many blanks costs its length, not its length squared.
bool is_node_pair(std::string_view task) {
    for (auto cut = task.find(' '); cut != std::string_view::npos; cut = task.find(' ', cut + 1)) {
        const std::string_view word = task.substr(cut + 1, task.find(' ', cut + 1) - (cut + 1));
        if (is_node(word)) return is_node(task.substr(0, cut)) && is_node(task.substr(cut + 1));
    }
    return false;
}

std::optional<std::string_view> line_task(std::string_view line) {
    const std::string_view text = without_direction(line);
    if (is_node_pair(text)) return text;
    const auto word_end = text.find_first_of(BLANKS);
    if (word_end == std::string_view::npos || is_node(text.substr(0, word_end))) return std::nullopt;
    const std::string_view rest = trimmed(text.substr(word_end));
    if (is_node_pair(rest)) return rest;
    return std::nullopt;
}

}  // namespace

std::vector<std::string> forward_list_tasks(std::string_view reply) {
    std::vector<std::string> tasks;
    while (!reply.empty()) {
        const auto end = reply.find('\n');
        std::string_view line = reply.substr(0, end);
        reply = end == std::string_view::npos ? std::string_view{} : reply.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (const auto task = line_task(line)) tasks.emplace_back(*task);
    }
    return tasks;
}

}  // namespace vessik
