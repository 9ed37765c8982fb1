#include "client/text_sink.hpp"

#include <gtest/gtest.h>

namespace vessik {
namespace {

// Room prepared but never committed (a reply that failed half way) must not
// turn into text, nor push later text away from the committed end.
TEST(StringSink, UncommittedRoomIsWrittenOverAndDropped) {
    StringSink sink;
    sink.append("ok", true);
    std::memcpy(sink.prepare(2), "\xFF\xFE", 2);  // abandoned
    std::memcpy(sink.prepare(2), "hi", 2);
    sink.commit(2, true);
    std::memcpy(sink.prepare(5), "xxxxx", 5);  // abandoned again
    EXPECT_EQ(sink.size(), 4u);
    EXPECT_EQ(sink.take(), "okhi");
}

TEST(StringSink, GrowsAcrossManyCommits) {
    StringSink sink;
    std::string expected;
    for (int i = 0; i < 1000; ++i) {
        const std::string piece(static_cast<std::size_t>(i % 97 + 1), static_cast<char>('a' + i % 26));
        sink.append(piece, true);
        expected += piece;
    }
    EXPECT_EQ(sink.take(), expected);
}

}  // namespace
}  // namespace vessik
