// Reply rules as tables: a collector is fed events and each action it answers
// is compared with the row's, written as text ("read strict 5000ms",
// "finish, cut short", "fail: <message>"). No socket, no waiting.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/reply_collector.hpp"
#include "client/utf8.hpp"

namespace vessik::testing {

// An event, as a table writes it.
struct Ev {
    enum Kind { Text, Raw, Expired, EarlyEof, ZeroLength, BadUtf8 } kind;
    std::string bytes;  // Text: a valid strict reply text; Raw: a packet's payload
};

inline Ev text(std::string t) { return {Ev::Text, std::move(t)}; }
inline Ev raw(std::string b) { return {Ev::Raw, std::move(b)}; }
inline const Ev expired{Ev::Expired, {}};
inline const Ev early_eof{Ev::EarlyEof, {}};
inline const Ev zero_length{Ev::ZeroLength, {}};
inline const Ev bad_utf8{Ev::BadUtf8, {}};

// The event the client's read would produce, its texts viewing `ev`.
inline ReplyEvent make_event(const Ev& ev) {
    switch (ev.kind) {
        case Ev::Text: return Reply{ev.bytes, is_ascii(ev.bytes), false};
        case Ev::Raw: return Reply{ev.bytes, false, false};
        case Ev::Expired: return LimitExpired{};
        case Ev::EarlyEof: return ReadFailed{HdcError::io("early eof")};
        case Ev::ZeroLength: return ReadFailed{HdcError::protocol("Received zero-length packet")};
        case Ev::BadUtf8: return ReadFailed{HdcError::utf8(HdcError::Utf8{{0xFF}, 0, 1})};
    }
    return LimitExpired{};
}

inline std::string describe(const Action& action) {
    if (const auto* read = std::get_if<ReadReply>(&action)) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(read->limit).count();
        return std::string(read->decoding == Decoding::Strict ? "read strict " : "read lenient ") +
               std::to_string(ms) + "ms";
    }
    if (const auto* finish = std::get_if<Finish>(&action)) return finish->cut_short ? "finish, cut short" : "finish";
    const auto& fail = std::get<Fail>(action);
    return (fail.cut_short ? "fail, cut short: " : "fail: ") + fail.error.message();
}

struct CollectorCase {
    std::string name;
    std::vector<std::pair<Ev, std::string>> steps;  // each event and the action it must give
    std::string output;                             // the output once the last step is taken
};

// `make` builds the collector on the given output; its first read is `start`.
inline void check_collector(const std::vector<CollectorCase>& cases, const std::string& start,
                            const std::function<std::unique_ptr<ReplyCollector>(TextSink&)>& make) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StringSink output;
        auto collector = make(output);
        EXPECT_EQ(describe(collector->start()), start);
        for (const auto& [ev, action] : c.steps) EXPECT_EQ(describe(collector->step(make_event(ev))), action);
        EXPECT_EQ(output.take(), c.output);
    }
}

}  // namespace vessik::testing
