#include "client/rules/forward_node.hpp"

#include <limits>
#include <vector>

#include "client/overloaded.hpp"

namespace vessik {

namespace {

// An optional single "+", then one or more ASCII digits, fitting in `max`.
template <class UInt>
bool parse_number(std::string_view text, UInt& out) {
    // "+80" reads as 80; "++80" fails at the second plus, and a lone "+" leaves nothing to read.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after each digit, so the value never exceeds the type's maximum before the next
        // multiplication and cannot wrap in 64 bits for the 16- and 32-bit types used here. A port
        // of 65535 passes, 65536 fails, and `out` stays unwritten on failure.
        if (value > std::numeric_limits<UInt>::max()) return false;
    }
    out = static_cast<UInt>(value);
    return true;
}

bool take_prefix(std::string_view text, std::string_view prefix, std::string_view& rest) {
    // substr clamps to the text's length, so a text shorter than the prefix compares unequal
    // instead of throwing.
    if (text.substr(0, prefix.size()) != prefix) return false;
    rest = text.substr(prefix.size());
    return true;
}

HdcError invalid(std::string_view what, std::string_view piece) {
    return HdcError::protocol(std::string(what) + std::string(piece));
}

// Empty pieces are kept, so the count is one more than the separators: "1@2@" gives "1", "2" and
// "".
std::vector<std::string_view> split_at(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto pos = text.find(sep);
        parts.push_back(text.substr(0, pos));
        if (pos == std::string_view::npos) return parts;
        text.remove_prefix(pos + 1);
    }
}

}  // namespace

Result<ForwardNode> ForwardNode::parse(std::string_view text) {
    std::string_view rest;
    if (text.size() < 4) return invalid("Invalid forward node format: ", text);
    if (take_prefix(text, "tcp:", rest)) {
        std::uint16_t port;
        if (!parse_number(rest, port)) return invalid("Invalid TCP port: ", rest);
        return ForwardNode(Tcp{port});
    }
    if (take_prefix(text, "localfilesystem:", rest)) return ForwardNode(LocalFilesystem{std::string(rest)});
    if (take_prefix(text, "localreserved:", rest)) return ForwardNode(LocalReserved{std::string(rest)});
    if (take_prefix(text, "localabstract:", rest)) return ForwardNode(LocalAbstract{std::string(rest)});
    if (take_prefix(text, "dev:", rest)) return ForwardNode(Dev{std::string(rest)});
    if (take_prefix(text, "jdwp:", rest)) {
        std::uint32_t pid;
        if (!parse_number(rest, pid)) return invalid("Invalid JDWP pid: ", rest);
        return ForwardNode(Jdwp{pid});
    }
    if (take_prefix(text, "ark:", rest)) {
        const auto parts = split_at(rest, '@');
        // The debugger part may be empty but cannot hold an '@', which would make a fourth part.
        if (parts.size() != 3) return invalid("Invalid ark format: expected pid@tid@debugger, got ", rest);
        std::uint32_t pid, tid;
        if (!parse_number(parts[0], pid)) return invalid("Invalid pid in ark: ", parts[0]);
        if (!parse_number(parts[1], tid)) return invalid("Invalid tid in ark: ", parts[1]);
        return ForwardNode(Ark{pid, tid, std::string(parts[2])});
    }
    return invalid("Invalid forward node format: ", text);
}

std::string ForwardNode::to_text() const {
    return std::visit(Overloaded{
                          [](const Tcp& n) { return "tcp:" + std::to_string(n.port); },
                          [](const LocalFilesystem& n) { return "localfilesystem:" + n.name; },
                          [](const LocalReserved& n) { return "localreserved:" + n.name; },
                          [](const LocalAbstract& n) { return "localabstract:" + n.name; },
                          [](const Dev& n) { return "dev:" + n.name; },
                          [](const Jdwp& n) { return "jdwp:" + std::to_string(n.pid); },
                          [](const Ark& n) {
                              return "ark:" + std::to_string(n.pid) + "@" + std::to_string(n.tid) + "@" + n.debugger;
                          },
                      },
                      value_);
}

Result<ForwardNodes> parse_forward_nodes(std::string_view first, std::string_view second) {
    auto first_node = ForwardNode::parse(first);
    if (!first_node) return std::move(first_node).error();
    auto second_node = ForwardNode::parse(second);
    if (!second_node) return std::move(second_node).error();
    return ForwardNodes{std::move(first_node).value(), std::move(second_node).value()};
}

}  // namespace vessik
