// A command's reply rule as a step machine. A rule does no I/O: each step
// takes what the last read brought and says what to do next. One driver
// (AsyncHdcClient::exchange) performs the reads for every command, in a loop
// that never recurses.
#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include "client/hdc_error.hpp"
#include "client/text_sink.hpp"
#include "client/time_limits.hpp"

namespace vessik {

// How a reply is read. Text: its command code removed, strict UTF-8, received
// straight into the rule's output. Payload: the packet's bytes as they came,
// for the rule to decode itself.
enum class ReplyForm { Text, Payload };

// How a call ended. InStep: after its command's last reply, or with the
// connection broken (an I/O error leaves it as it is). CutShort: before its
// command's last reply, so more of them may still arrive: its connection is
// closed and the next command opens another.
enum class Ending { InStep, CutShort };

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

// Events: what a read brought.
struct Reply {
    std::string_view text;   // Text: the valid text; Payload: the raw bytes
    bool ascii = false;      // Text only: every byte below 0x80
    bool in_output = false;  // received into the output's room, not yet committed
};
struct LimitExpired {};
// A whole reply that is not valid UTF-8 (Text form).
struct BadText {
    HdcError error;
};
// A header the parser refused (zero length, oversized): what follows it on
// the stream can no longer be told apart from a reply.
struct BadHeader {
    HdcError error;
};
// The socket failed or the server closed it.
struct ReadFailed {
    HdcError error;
};
using ReplyEvent = std::variant<Reply, LimitExpired, BadText, BadHeader, ReadFailed>;

class ReplyRule {
public:
    virtual ~ReplyRule() = default;

    virtual Action start() = 0;
    virtual Action step(ReplyEvent event) = 0;
    // Where a Text read receives; only rules that read Text have one.
    TextSink& output() noexcept { return *output_; }

protected:
    explicit ReplyRule(TextSink* output = nullptr) noexcept : output_(output) {}
    // A rule may be made by a function and moved; never copied in the middle of a call.
    ReplyRule(ReplyRule&&) noexcept = default;
    ReplyRule& operator=(ReplyRule&&) = delete;

    // Adds a Text reply to the output: where it was received, or as a copy.
    // The reply's text is not to be read afterwards: a sink may move its
    // storage when it commits (the Python one does on the first non-ASCII text).
    void append(const Reply& reply) {
        if (reply.in_output)
            output_->commit(reply.text.size(), reply.ascii);
        else
            output_->append(reply.text, reply.ascii);
    }

    // A failed read in the middle of a collection. A bad reply or header
    // leaves the command's later replies unaccounted for: cut short. A broken
    // socket is left as it is.
    static Fail fail_on(ReplyEvent event);

private:
    TextSink* output_;
};

}  // namespace vessik
