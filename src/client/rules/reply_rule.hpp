// A command's reply rule as a step machine. A rule does no I/O: each step
// takes what the last read brought and says what to do next. One driver
// (AsyncHdcClient::exchange) performs the reads for every command, in a loop
// that never recurses.
#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include "client/hdc_error.hpp"
#include "client/rules/read_outcome.hpp"
#include "client/rules/reply_text.hpp"
#include "client/text_sink.hpp"
#include "client/time_limits.hpp"

namespace vessik {

// How a reply is read, and so what its text is. Text: received straight into
// the output's room (its command code left out as it arrives), strict UTF-8,
// and joining the output once the rule has seen it. Kept: received whole, strict
// UTF-8, its text left where it lies for the rule alone. Lenient: received
// whole, invalid UTF-8 replaced, joining the output like Text.
enum class ReplyForm { Text, Kept, Lenient };

// How a call ended. InStep: after its command's last reply. CutShort: before
// its command's last reply, so more of them may still arrive: its connection
// is closed and the next command opens another. Broken: the socket failed or
// the server closed it; the connection is left as it is, and later commands
// meet it.
enum class Ending { InStep, CutShort, Broken };

// Actions.
struct ReadReply {
    std::optional<Duration> limit;  // none: wait as long as it takes
    ReplyForm form;
};
struct Finish {  // the output (or the rule's own result) is the call's result
    Ending ending;
};
struct Fail {
    HdcError error;
    Ending ending;
};
using Action = std::variant<ReadReply, Finish, Fail>;

// Events: what a read brought, its reply decoded. The reply's text is valid
// only during the step that takes it.
struct Reply {
    std::string_view text;
    bool ascii = false;  // every byte below 0x80
};
// A whole reply that is not valid UTF-8 (Text and Kept forms).
struct BadText {
    HdcError error;
};
using ReplyEvent = std::variant<Reply, BadText, Expired, RefusedHeader, Failed>;

// A command's reply rule. It never touches the output: the exchange hands a
// reply's text to the output after the rule's step (see take_read).
class ReplyRule {
public:
    virtual ~ReplyRule() = default;

    virtual Action start() = 0;
    virtual Action step(ReplyEvent event) = 0;

protected:
    ReplyRule() = default;
    // A rule may be made by a function and moved; never copied in the middle of a call.
    ReplyRule(ReplyRule&&) noexcept = default;
    ReplyRule& operator=(ReplyRule&&) = delete;

    // A failed read in the middle of a collection. A bad reply or header
    // leaves the command's later replies unaccounted for: cut short. A failed
    // socket is left as it is: broken.
    static Fail fail_on(ReplyEvent event);
};

// A Lenient reply: decoded, the rule's step, then its text joins `output`.
Action take_lenient_reply(ReplyRule& rule, std::string_view payload, TextSink& output);

// The one way a read's outcome reaches a rule: the reply decoded as `form`
// says, the rule's step, and then the reply's text joining `output` (Text
// and Lenient forms; `output` may be null for a rule that reads only Kept).
// The exchange calls it after every read, the rule tables likewise. A
// template, so the exchange calls its rule's step directly.
template <class Rule>
Action take_read(Rule& rule, ReplyForm form, ReadOutcome&& outcome, TextSink* output) {
    if (auto* payload = std::get_if<Payload>(&outcome)) {
        if (form == ReplyForm::Lenient) return take_lenient_reply(rule, payload->bytes, *output);
        // A Text read left the code out as the reply arrived.
        auto text = decode_reply(payload->bytes, form == ReplyForm::Text ? CodeIn::LeftOut : CodeIn::Payload);
        if (!text) return rule.step(BadText{std::move(text).error()});
        const ReplyText reply = text.value();
        Action action = rule.step(Reply{reply.text, reply.ascii});
        // After the step: committing may move the sink's storage, and the text with it.
        if (form == ReplyForm::Text) output->commit(reply.text.size(), reply.ascii);
        return action;
    }
    if (auto* refused = std::get_if<RefusedHeader>(&outcome)) return rule.step(std::move(*refused));
    if (auto* failed = std::get_if<Failed>(&outcome)) return rule.step(std::move(*failed));
    return rule.step(Expired{});
}

}  // namespace vessik
