/*
 * Checks how a server's handshake record is parsed and how the answer is built from it, on plain
 * strings with no connection. A record starts with a 12-byte banner, of which the first 8 bytes
 * are compared, followed by a 32-byte key field, 44 bytes in all; the long form adds 64 more. The
 * answer echoes the record except for the key field, which it overwrites.
 */
#include "client/rules/channel_handshake.hpp"

#include "test_support.hpp"

namespace vessik::testing {
namespace {

// key32 must be exactly 32 bytes long, as any other size would change the length of the record.
std::string with_key_field(std::string record, std::string_view key32) {
    record.replace(12, 32, key32);
    return record;
}

TEST(ChannelHandshake, ShortRecordAnsweredWithoutKeyZeroesTheKeyField) {
    const std::string record = server_record();
    auto parsed = ChannelHandshake::parse(record);
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->is_long());
    EXPECT_EQ(parsed->channel_id(), 7u);
    EXPECT_EQ(parsed->answer(std::nullopt), with_key_field(record, std::string(32, '\0')));
}

TEST(ChannelHandshake, LongRecordKeepsItsExtension) {
    std::string record = server_record();
    // The values run from 0 to 189 without repeating, so a shifted or reordered extension would
    // not compare equal.
    for (int i = 0; i < 64; ++i) record += static_cast<char>(i * 3);
    auto answer = ChannelHandshake::parse(record)->answer(std::nullopt);
    ASSERT_EQ(answer.size(), 108u);
    EXPECT_EQ(answer.substr(44), record.substr(44));
}

TEST(ChannelHandshake, FormFollowsPayloadLength) {
    // The long form needs all 108 bytes: at 107 the partial extension is dropped and the answer
    // has 44, and at 200 everything past 108 is dropped.
    const std::pair<std::size_t, std::size_t> cases[] = {{44, 44}, {107, 44}, {108, 108}, {200, 108}};
    for (auto [payload, answer] : cases) {
        std::string record = server_record() + std::string(payload - 44, 'x');
        EXPECT_EQ(ChannelHandshake::parse(record)->answer(std::nullopt).size(), answer) << payload;
    }
}

TEST(ChannelHandshake, BannerTailIsAnyValueAndEchoed) {
    std::string record = server_record();
    record.replace(8, 4, "\xAA\xBB\xCC\xDD");
    auto answer = ChannelHandshake::parse(record)->answer(std::nullopt);
    EXPECT_EQ(answer.substr(0, 12), record.substr(0, 12));
}

TEST(ChannelHandshake, ConnectKeyIsCutAt32BytesAndZeroPadded) {
    const auto record = ChannelHandshake::parse(server_record()).value();
    // "abcde" takes 5 bytes and 27 zeros fill the rest; a key of 32 bytes leaves no room for a
    // terminating zero.
    const std::pair<std::string, std::string> cases[] = {
        {"abcde", "abcde" + std::string(27, '\0')},
        {std::string(40, 'k'), std::string(32, 'k')},
        {std::string(32, 'q'), std::string(32, 'q')},
        {"", std::string(32, '\0')},
        // A cut may split a multi-byte character: the key is bytes, not text.
        {std::string(31, 'a') + "\xC3\xA9", std::string(31, 'a') + "\xC3"},
    };
    for (const auto& [key, field] : cases) EXPECT_EQ(record.answer(key).substr(12, 32), field);
}

TEST(ChannelHandshake, RejectsShortRecordsAndWrongBanners) {
    std::string x_banner = server_record();
    x_banner[7] = 'X';
    // With 43 bytes the banner is intact, yet the length is what gets reported.
    const std::pair<std::string, std::string> cases[] = {
        {server_record().substr(0, 43), "Protocol error: Handshake data too short: expected at least 44, got 43"},
        {"", "Protocol error: Handshake data too short: expected at least 44, got 0"},
        {x_banner, "Invalid banner: expected 'OHOS HDC', got [79, 72, 79, 83, 32, 72, 68, 88, 0, 0, 0, 0]"},
        {std::string(44, '\0'), "Invalid banner: expected 'OHOS HDC', got [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]"},
    };
    for (const auto& [payload, message] : cases) EXPECT_EQ(message_of(ChannelHandshake::parse(payload)), message);
}

}  // namespace
}  // namespace vessik::testing
