// UTF-8 decoding of reply text: strict (the error names the first maximal
// invalid subpart) and lenient (one U+FFFD per maximal subpart).
#include "client/rules/utf8.hpp"

#include <gtest/gtest.h>

#include "client/rules/reply_text.hpp"

namespace vessik {
namespace {

// Strict decoding: where the first bad sequence starts and how long it is.
struct Utf8Case {
    // Built from a plain literal, which a zero byte would cut short; the rows below hold none.
    std::string bytes;
    std::string message;  // "" when the bytes are valid
};

class StrictUtf8 : public ::testing::TestWithParam<Utf8Case> {};

// An empty message picks the branch that expects success, where the text must come back byte for
// byte. The ASSERT in each branch ends the test before a result of the wrong kind is read further.
TEST_P(StrictUtf8, ReportsMaximalSubpart) {
    const auto& c = GetParam();
    auto decoded = decode_reply(c.bytes);
    if (c.message.empty()) {
        ASSERT_TRUE(decoded) << decoded.error().message();
        EXPECT_EQ(decoded.value().text, c.bytes);
    } else {
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().message(), c.message);
    }
}

// A lead byte counts together with the following bytes that could still form a character: F0 90 80
// 41 breaks at 41, so 3 bytes are bad, while E0 80 breaks at once, since E0 needs A0 to BF next,
// so 1 byte is. Input that ends inside a possible character, as E2 82 does, is reported as
// incomplete instead.
INSTANTIATE_TEST_SUITE_P(
    Table, StrictUtf8,
    ::testing::Values(Utf8Case{"plain ascii", ""}, Utf8Case{"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", ""},
                      Utf8Case{"\xF0\x90\x80\x41", "UTF-8 error: invalid utf-8 sequence of 3 bytes from index 0"},
                      Utf8Case{"\xE0\x80", "UTF-8 error: invalid utf-8 sequence of 1 bytes from index 0"},
                      Utf8Case{"\xE2\x82", "UTF-8 error: incomplete utf-8 byte sequence from index 0"},
                      Utf8Case{"\xED\xA0\x80", "UTF-8 error: invalid utf-8 sequence of 1 bytes from index 0"},
                      Utf8Case{"\xC3", "UTF-8 error: incomplete utf-8 byte sequence from index 0"},
                      Utf8Case{"a\xFF", "UTF-8 error: invalid utf-8 sequence of 1 bytes from index 1"},
                      Utf8Case{"\xFF\xFE", "UTF-8 error: invalid utf-8 sequence of 1 bytes from index 0"},
                      Utf8Case{"abcdefghij\xE2\x82\x41",
                               "UTF-8 error: invalid utf-8 sequence of 2 bytes from index 10"},
                      Utf8Case{"\xC0\xAF", "UTF-8 error: invalid utf-8 sequence of 1 bytes from index 0"},
                      Utf8Case{"\xF4\x90\x80\x80", "UTF-8 error: invalid utf-8 sequence of 1 bytes from index 0"},
                      Utf8Case{"\x80", "UTF-8 error: invalid utf-8 sequence of 1 bytes from index 0"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(StrictUtf8, KeepsTheBytesThatFailed) {
    // The explicit length 4 keeps the literal's zero byte. The leading 01 00 is not part of the
    // text, so the kept bytes are 61 C3 and the valid length of 1 counts from 61.
    auto decoded = decode_reply(std::string("\x01\x00\x61\xC3", 4));
    ASSERT_FALSE(decoded);
    const auto* failure = decoded.error().get<HdcError::Utf8>();
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->bytes, (std::vector<std::uint8_t>{0x61, 0xC3}));
    EXPECT_EQ(failure->valid_up_to, 1u);
}

// Lenient decoding matches Python's errors="replace": one U+FFFD per maximal subpart.
TEST(LenientUtf8, ReplacesEachMaximalSubpart) {
    // 80 cannot follow E0, so those two bytes are two subparts and give two marks, while F0 90 80
    // is one unfinished character and gives one.
    const std::pair<std::string, std::string> cases[] = {
        {"ok\n", "ok\n"},
        {"\xF0\x90\x80\x41",
         "\xEF\xBF\xBD"
         "A"},
        {"\xE0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"x\xE2\x82", "x\xEF\xBF\xBD"},
        {"\xFF\xC3\xA9", "\xEF\xBF\xBD\xC3\xA9"},
    };
    for (const auto& [in, out] : cases) {
        std::string text;
        const bool ascii = append_lenient_utf8(text, in);
        EXPECT_EQ(text, out);
        // The first row alone is pure ASCII, so comparing with it yields the expected flag;
        // another ASCII row would need this line changed.
        EXPECT_EQ(ascii, in == "ok\n") << in;
    }
}

}  // namespace
}  // namespace vessik
