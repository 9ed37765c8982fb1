// ForwardNode::parse against a reference parser (verdict, message, canonical
// text), and the round trip parse(to_text(n)) == n for every accepted node.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/rules/forward_node.hpp"
#include "reference.hpp"

using fuzzref::hex;
using vessik::ForwardNode;

namespace {

// Checks ForwardNode::parse on fuzz input against a second parser written here. reference_parse
// turns the input into a Verdict, and LLVMFuzzerTestOneInput demands the same decision and the
// same text from the real parser. An accepted node is rendered, parsed again and must come out
// equal. Because error messages are compared in full, a change of wording in the parser needs the
// same change here.
struct Verdict {
    bool accepted;
    std::string text;  // canonical text when accepted, the error message otherwise
};

// Canonical decimal of a number no larger than `max`, or nothing.
bool canonical_number(std::string_view s, std::string_view max, std::string& out) {
    // One plus sign is allowed; "+" alone is then empty and "++1" fails the digit test.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
    // With leading zeros gone, a longer string is a larger number and equal lengths compare digit
    // by digit, so "65536" is refused against "65535" and no input length can overflow.
    if (s.size() > max.size() || (s.size() == max.size() && s > max)) return false;
    out = std::string(s);
    return true;
}

Verdict reference_parse(std::string_view text) {
    auto starts = [&](std::string_view p) { return text.size() >= p.size() && text.compare(0, p.size(), p) == 0; };
    auto fail = [](std::string_view what, std::string_view piece) {
        return Verdict{false, "Protocol error: " + std::string(what) + std::string(piece)};
    };
    std::string n;
    // Four is the length of the shortest prefixes. A bare "tcp:" gets past this and fails later as
    // an empty port.
    if (text.size() < 4) return fail("Invalid forward node format: ", text);
    if (starts("tcp:")) {
        const auto rest = text.substr(4);
        if (!canonical_number(rest, "65535", n)) return fail("Invalid TCP port: ", rest);
        return {true, "tcp:" + n};
    }
    // The name isn't examined, so a bare "dev:" is accepted.
    for (std::string_view named : {"localfilesystem:", "localreserved:", "localabstract:", "dev:"})
        if (starts(named)) return {true, std::string(text)};
    if (starts("jdwp:")) {
        const auto rest = text.substr(5);
        if (!canonical_number(rest, "4294967295", n)) return fail("Invalid JDWP pid: ", rest);
        return {true, "jdwp:" + n};
    }
    if (starts("ark:")) {
        const auto rest = text.substr(4);
        // Starting with one part yields one more part than there are separators, empty ones
        // included: "1@2@" gives three and is accepted with an empty debugger.
        std::vector<std::string> parts(1);
        for (char c : rest) {
            if (c == '@')
                parts.emplace_back();
            else
                parts.back() += c;
        }
        if (parts.size() != 3) return fail("Invalid ark format: expected pid@tid@debugger, got ", rest);
        std::string pid, tid;
        if (!canonical_number(parts[0], "4294967295", pid)) return fail("Invalid pid in ark: ", parts[0]);
        if (!canonical_number(parts[1], "4294967295", tid)) return fail("Invalid tid in ark: ", parts[1]);
        return {true, "ark:" + pid + "@" + tid + "@" + parts[2]};
    }
    return fail("Invalid forward node format: ", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Verdict expected = reference_parse(text);
    auto node = ForwardNode::parse(text);
    FUZZ_CHECK(node.ok() == expected.accepted, hex(text) + "\nexpected " + expected.text);
    if (!node) {
        FUZZ_CHECK(node.error().kind() == vessik::HdcError::Kind::Protocol, hex(text));
        FUZZ_CHECK(node.error().message() == expected.text,
                   hex(text) + "\ngot      " + node.error().message() + "\nexpected " + expected.text);
        return 0;
    }
    const std::string rendered = node->to_text();
    FUZZ_CHECK(rendered == expected.text,
               hex(text) + "\nrendered " + hex(rendered) + "\nexpected " + hex(expected.text));
    auto again = ForwardNode::parse(rendered);
    FUZZ_CHECK(again.ok(), hex(text) + "\nrendered " + hex(rendered));
    FUZZ_CHECK(again.value() == node.value(), hex(text) + "\nrendered " + hex(rendered));
    FUZZ_CHECK(again->to_text() == rendered, hex(text) + "\nrendered " + hex(rendered));
    return 0;
}
