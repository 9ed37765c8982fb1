/*
 * Holds the parts the reply rules share: the order of work for a lenient reply, and the mapping of
 * a failed read to an error and an ending.
 */
#include "client/rules/reply_rule.hpp"

#include <string>

#include "client/overloaded.hpp"
#include "client/panic.hpp"

namespace vessik {

Action take_lenient_reply(ReplyRule& rule, std::string_view payload, TextSink& output) {
    std::string storage;
    const ReplyText text = decode_reply_leniently(payload, storage);
    Action action = rule.step(Reply{text.text, text.ascii});
    // `text` points into `storage`, which must outlive both the step and this append.
    output.append(text.text, text.ascii);
    return action;
}

Fail ReplyRule::fail_on(ReplyEvent event) {
    // `event` is visited as an lvalue of its own copy, so the handlers can move the errors out.
    return std::visit(Overloaded{
                          [](BadText& bad) { return Fail{std::move(bad.error), Ending::CutShort}; },
                          [](RefusedHeader& refused) { return Fail{std::move(refused.error), Ending::CutShort}; },
                          [](Failed& failed) { return Fail{std::move(failed.error), Ending::Broken}; },
                          [](Expired&) { return Fail{HdcError::timeout(), Ending::CutShort}; },
                          [](Reply&) -> Fail { panic("a reply is not a failed read"); },
                      },
                      event);
}

}  // namespace vessik
