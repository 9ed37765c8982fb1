#include "client/rules/reply_rule.hpp"

#include <string>

#include "client/overloaded.hpp"
#include "client/panic.hpp"
#include "client/rules/reply_text.hpp"

namespace vessik {

namespace {

Action take_reply(ReplyRule& rule, ReplyForm form, std::string_view bytes, TextSink* output) {
    if (form == ReplyForm::Lenient) {
        std::string storage;
        const ReplyText text = decode_reply_leniently(bytes, storage);
        Action action = rule.step(Reply{text.text, text.ascii});
        output->append(text.text, text.ascii);
        return action;
    }
    // A Text read left the code out as the reply arrived.
    auto text = decode_reply(bytes, form == ReplyForm::Text ? CodeIn::LeftOut : CodeIn::Payload);
    if (!text) return rule.step(BadText{std::move(text).error()});
    const ReplyText reply = text.value();
    Action action = rule.step(Reply{reply.text, reply.ascii});
    // After the step: committing may move the sink's storage, and the text with it.
    if (form == ReplyForm::Text) output->commit(reply.text.size(), reply.ascii);
    return action;
}

}  // namespace

Action take_read(ReplyRule& rule, ReplyForm form, ReadOutcome outcome, TextSink* output) {
    return std::visit(Overloaded{
                          [&](Payload& payload) { return take_reply(rule, form, payload.bytes, output); },
                          [&](Expired& expired) { return rule.step(expired); },
                          [&](RefusedHeader& refused) { return rule.step(std::move(refused)); },
                          [&](Failed& failed) { return rule.step(std::move(failed)); },
                      },
                      outcome);
}

Fail ReplyRule::fail_on(ReplyEvent event) {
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
