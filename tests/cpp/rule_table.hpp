// Reply rules as tables: a rule is fed events and each action it answers is
// compared with the row's, written as text ("read text 5000ms", "finish, cut
// short", "fail: <message>"). No socket, no waiting.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/rules/reply_rule.hpp"
#include "client/rules/utf8.hpp"

namespace vessik::testing {

// An event, as a table writes it.
struct Ev {
    enum Kind { Text, Raw, Expired, EarlyEof, ZeroLength, Oversized } kind;
    std::string bytes;  // Text: what a Text read leaves in the room (no code); Raw: a packet's payload
};

inline Ev text(std::string t) { return {Ev::Text, std::move(t)}; }
inline Ev raw(std::string b) { return {Ev::Raw, std::move(b)}; }
inline const Ev expired{Ev::Expired, {}};
inline const Ev early_eof{Ev::EarlyEof, {}};
inline const Ev zero_length{Ev::ZeroLength, {}};
inline const Ev oversized{Ev::Oversized, {}};
inline const Ev bad_utf8{Ev::Text, "\xFF"};

// What the read the rule asked for in `form` would find: a Text read has
// received its text into the output's room, any other read its payload into
// the buffer (here: the event's own bytes).
inline ReadOutcome read_outcome(const Ev& ev, ReplyForm form, TextSink& output) {
    switch (ev.kind) {
        case Ev::Text:
        case Ev::Raw: {
            EXPECT_EQ(ev.kind == Ev::Text, form == ReplyForm::Text)
                << "a text event answers a Text read, a raw one any other";
            if (form != ReplyForm::Text) return Payload{ev.bytes};
            char* room = output.prepare(ev.bytes.size());
            std::memcpy(room, ev.bytes.data(), ev.bytes.size());
            return Payload{{room, ev.bytes.size()}};
        }
        case Ev::Expired: return vessik::Expired{};
        case Ev::EarlyEof: return Failed{HdcError::io("early eof")};
        case Ev::ZeroLength: return RefusedHeader{HdcError::protocol("Received zero-length packet")};
        case Ev::Oversized: return RefusedHeader{HdcError::protocol("Packet size 4294967280 exceeds maximum 523264")};
    }
    return vessik::Expired{};
}

inline std::string describe(const Action& action) {
    if (const auto* read = std::get_if<ReadReply>(&action)) {
        const std::string form = read->form == ReplyForm::Text   ? "read text"
                                 : read->form == ReplyForm::Kept ? "read kept"
                                                                 : "read leniently";
        if (!read->limit) return form + ", no limit";
        return form + " " +
               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*read->limit).count()) + "ms";
    }
    const auto ending = [](Ending e) -> std::string {
        switch (e) {
            case Ending::InStep: return "";
            case Ending::CutShort: return ", cut short";
            case Ending::Broken: return ", broken";
        }
        return ", ?";
    };
    if (const auto* finish = std::get_if<Finish>(&action)) return "finish" + ending(finish->ending);
    const auto& fail = std::get<Fail>(action);
    return "fail" + ending(fail.ending) + ": " + fail.error.message();
}

struct RuleCase {
    std::string name;
    std::vector<std::pair<Ev, std::string>> steps;  // each event and the action it must give
    std::string output;                             // the output once the last step is taken
};

// Feeds each row's events to a rule from `make`, whose first read is `start`,
// through take_read as the exchange does: a reply joins the output only by
// the path production takes.
inline void check_rule(const std::vector<RuleCase>& cases, const std::string& start,
                       const std::function<std::unique_ptr<ReplyRule>()>& make) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StringSink output;
        auto rule = make();
        Action action = rule->start();
        EXPECT_EQ(describe(action), start);
        for (const auto& [ev, expected] : c.steps) {
            const auto* read = std::get_if<ReadReply>(&action);
            ASSERT_TRUE(read) << "an event after the rule ended";
            const ReplyForm form = read->form;
            action = take_read(*rule, form, read_outcome(ev, form, output), &output);
            EXPECT_EQ(describe(action), expected);
        }
        EXPECT_EQ(output.take(), c.output);
    }
}

}  // namespace vessik::testing
