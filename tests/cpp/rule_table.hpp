// Reply rules as tables: a rule is fed events and each action it answers is
// compared with the row's, written as text ("read text 5000ms", "finish, cut
// short", "fail: <message>"). No socket, no waiting.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/rules/reply_rule.hpp"
#include "client/rules/utf8.hpp"

namespace vessik::testing {

// An event, as a table writes it.
struct Ev {
    enum Kind { Text, Raw, Expired, EarlyEof, ZeroLength, Oversized, BadUtf8 } kind;
    std::string bytes;  // Text: a valid reply text; Raw: a packet's payload
};

inline Ev text(std::string t) { return {Ev::Text, std::move(t)}; }
inline Ev raw(std::string b) { return {Ev::Raw, std::move(b)}; }
inline const Ev expired{Ev::Expired, {}};
inline const Ev early_eof{Ev::EarlyEof, {}};
inline const Ev zero_length{Ev::ZeroLength, {}};
inline const Ev oversized{Ev::Oversized, {}};
inline const Ev bad_utf8{Ev::BadUtf8, {}};

// The event the client's read would produce, its texts viewing `ev`.
inline ReplyEvent make_event(const Ev& ev) {
    switch (ev.kind) {
        case Ev::Text: return Reply{ev.bytes, is_ascii(ev.bytes), false};
        case Ev::Raw: return Reply{ev.bytes, false, false};
        case Ev::Expired: return LimitExpired{};
        case Ev::EarlyEof: return ReadFailed{HdcError::io("early eof")};
        case Ev::ZeroLength: return BadHeader{HdcError::protocol("Received zero-length packet")};
        case Ev::Oversized: return BadHeader{HdcError::protocol("Packet size 4294967280 exceeds maximum 523264")};
        case Ev::BadUtf8: return BadText{HdcError::utf8(HdcError::Utf8{{0xFF}, 0, 1})};
    }
    return LimitExpired{};
}

inline std::string describe(const Action& action) {
    if (const auto* read = std::get_if<ReadReply>(&action)) {
        const std::string form = read->form == ReplyForm::Text ? "read text" : "read payload";
        if (!read->limit) return form + ", no limit";
        return form + " " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*read->limit).count()) +
               "ms";
    }
    if (const auto* finish = std::get_if<Finish>(&action))
        return finish->ending == Ending::CutShort ? "finish, cut short" : "finish";
    const auto& fail = std::get<Fail>(action);
    return (fail.ending == Ending::CutShort ? "fail, cut short: " : "fail: ") + fail.error.message();
}

struct RuleCase {
    std::string name;
    std::vector<std::pair<Ev, std::string>> steps;  // each event and the action it must give
    std::string output;                             // the output once the last step is taken
};

// `make` builds the rule on the given output; its first read is `start`.
inline void check_rule(const std::vector<RuleCase>& cases, const std::string& start,
                       const std::function<std::unique_ptr<ReplyRule>(TextSink&)>& make) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StringSink output;
        auto rule = make(output);
        EXPECT_EQ(describe(rule->start()), start);
        for (const auto& [ev, action] : c.steps) EXPECT_EQ(describe(rule->step(make_event(ev))), action);
        EXPECT_EQ(output.take(), c.output);
    }
}

}  // namespace vessik::testing
