#include "client/rules/forward_node.hpp"

#include "test_support.hpp"

namespace vessik::testing {
namespace {

using Node = ForwardNode;

// One text the parser takes, the variant it must yield and the text that variant renders to. For
// example "tcp:+0080" becomes Tcp{80}, which renders as "tcp:80": the plus sign and the leading
// zeros are lost.
struct Accepted {
    std::string text;
    Node::Variant node;
    std::string canonical;
};

// Built on the first call and shared by reference, so a new row is covered by the parse test and
// the round trip alike. Only the first colon separates the kind from its value, which is why
// "localabstract:tcp:1@x" keeps "tcp:1@x" whole. An empty value is fine for the kinds that hold a
// plain string, but not for numbers.
const std::vector<Accepted>& accepted_cases() {
    static const std::vector<Accepted> cases = {
        {"tcp:8080", Node::Tcp{8080}, "tcp:8080"},
        {"tcp:0", Node::Tcp{0}, "tcp:0"},
        {"tcp:65535", Node::Tcp{65535}, "tcp:65535"},
        {"tcp:+0080", Node::Tcp{80}, "tcp:80"},
        {"tcp:+080", Node::Tcp{80}, "tcp:80"},
        {"tcp:00000", Node::Tcp{0}, "tcp:0"},
        {"tcp:065535", Node::Tcp{65535}, "tcp:65535"},
        {"localfilesystem:/tmp/a b", Node::LocalFilesystem{"/tmp/a b"}, "localfilesystem:/tmp/a b"},
        {"localfilesystem:", Node::LocalFilesystem{""}, "localfilesystem:"},
        {"localreserved:sock", Node::LocalReserved{"sock"}, "localreserved:sock"},
        {"localreserved:", Node::LocalReserved{""}, "localreserved:"},
        {"localabstract:", Node::LocalAbstract{""}, "localabstract:"},
        {"localabstract:tcp:1@x", Node::LocalAbstract{"tcp:1@x"}, "localabstract:tcp:1@x"},
        {"dev:", Node::Dev{""}, "dev:"},
        {"dev:/dev/ttyS0", Node::Dev{"/dev/ttyS0"}, "dev:/dev/ttyS0"},
        {"jdwp:0", Node::Jdwp{0}, "jdwp:0"},
        {"jdwp:+01234", Node::Jdwp{1234}, "jdwp:1234"},
        {"jdwp:4294967295", Node::Jdwp{4294967295u}, "jdwp:4294967295"},
        {"ark:1@2@dbg", Node::Ark{1, 2, "dbg"}, "ark:1@2@dbg"},
        {"ark:1@2@", Node::Ark{1, 2, ""}, "ark:1@2@"},
        {"ark:01@02@x", Node::Ark{1, 2, "x"}, "ark:1@2@x"},
        {"ark:+4294967295@0@a b", Node::Ark{4294967295u, 0, "a b"}, "ark:4294967295@0@a b"},
    };
    return cases;
}

TEST(ForwardNodeParse, AcceptedTextsAndTheirCanonicalForms) {
    for (const auto& c : accepted_cases()) {
        auto node = Node::parse(c.text);
        ASSERT_TRUE(node) << c.text << ": " << node.error().message();
        // The first value() unwraps the parse result and the second gives the node's variant.
        // Comparing variants checks the kind as well as the content, so Tcp{0} and Jdwp{0} differ.
        EXPECT_TRUE(node.value().value() == c.node) << c.text << " parsed as " << node.value().to_text();
        EXPECT_EQ(node.value().to_text(), c.canonical) << c.text;
    }
}

TEST(ForwardNodeParse, RejectedTextsWithExactMessages) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "Invalid forward node format: "},
        {"tcp", "Invalid forward node format: tcp"},
        {"abc", "Invalid forward node format: abc"},
        {"jdwp", "Invalid forward node format: jdwp"},
        {"TCP:80", "Invalid forward node format: TCP:80"},
        {"Dev:x", "Invalid forward node format: Dev:x"},
        {"udp:80", "Invalid forward node format: udp:80"},
        {"localfilesystem", "Invalid forward node format: localfilesystem"},
        {"tcp:", "Invalid TCP port: "},
        {"tcp:+", "Invalid TCP port: +"},
        {"tcp:++1", "Invalid TCP port: ++1"},
        {"tcp:-1", "Invalid TCP port: -1"},
        {"tcp:+-1", "Invalid TCP port: +-1"},
        {"tcp: 80", "Invalid TCP port:  80"},
        {"tcp:80 ", "Invalid TCP port: 80 "},
        {"tcp:8o", "Invalid TCP port: 8o"},
        {"tcp:0x10", "Invalid TCP port: 0x10"},
        {"tcp:65536", "Invalid TCP port: 65536"},
        {"tcp:99999999999999999999999", "Invalid TCP port: 99999999999999999999999"},
        {"tcp:\u0661", "Invalid TCP port: \u0661"},  // an Arabic-Indic digit is no ASCII digit
        {"jdwp:", "Invalid JDWP pid: "},
        {"jdwp:4294967296", "Invalid JDWP pid: 4294967296"},
        {"jdwp:-0", "Invalid JDWP pid: -0"},
        {"ark:", "Invalid ark format: expected pid@tid@debugger, got "},
        {"ark:1@2", "Invalid ark format: expected pid@tid@debugger, got 1@2"},
        {"ark:1@2@a@b", "Invalid ark format: expected pid@tid@debugger, got 1@2@a@b"},
        {"ark:x@y@d", "Invalid pid in ark: x"},  // the pid is checked first
        {"ark:1@y@d", "Invalid tid in ark: y"},
        {"ark:@@", "Invalid pid in ark: "},
        {"ark:1@@d", "Invalid tid in ark: "},
        {"ark:4294967296@1@d", "Invalid pid in ark: 4294967296"},
        {"ark:1@4294967296@d", "Invalid tid in ark: 4294967296"},
    };
    for (const auto& [text, message] : cases) {
        auto node = Node::parse(text);
        EXPECT_EQ(message_of(node), "Protocol error: " + message) << text;
        if (!node) {
            EXPECT_EQ(node.error().kind(), HdcError::Kind::Protocol) << text;
        }
    }
}

TEST(ForwardNodeParse, RenderedTextParsesToTheSameNode) {
    for (const auto& c : accepted_cases()) {
        // Taken without a check, since the rows come from the accepted table and the parse test
        // reports one that fails.
        const Node node = Node::parse(c.text).value();
        auto again = Node::parse(node.to_text());
        ASSERT_TRUE(again) << node.to_text();
        EXPECT_TRUE(again.value() == node) << node.to_text();
        EXPECT_EQ(again.value().to_text(), node.to_text());
    }
}

TEST(ForwardNodeParse, EveryPortInEveryNumberSpelling) {
    for (std::uint32_t port = 0; port <= 65535; ++port) {
        const std::string digits = std::to_string(port);
        for (const std::string& spelling : {digits, "+" + digits, "00" + digits, "+0" + digits}) {
            auto node = Node::parse("tcp:" + spelling);
            ASSERT_TRUE(node) << spelling;
            ASSERT_TRUE(node.value().value() == Node::Variant(Node::Tcp{static_cast<std::uint16_t>(port)})) << spelling;
            ASSERT_EQ(node.value().to_text(), "tcp:" + digits);
        }
    }
}

}  // namespace
}  // namespace vessik::testing
