// Reply collection as step machines. A collector holds one command's reply
// rule and does no I/O: each step takes what the last read brought and says
// what to do next. AsyncHdcClient::collect performs the reads, in a loop that
// never recurses, and closes the connection when a command was cut short.
#pragma once

#include <string_view>
#include <variant>

#include "client/hdc_error.hpp"
#include "client/text_sink.hpp"
#include "client/time_limits.hpp"

namespace vessik {

// Strict: the reply's command code removed, the text strict UTF-8, received
// into the output's room. Lenient: the packet's raw payload, for the
// collector to decode itself.
enum class Decoding { Strict, Lenient };

// Actions.
struct ReadReply {
    Duration limit;
    Decoding decoding;
};
// A command that ends before its last reply is cut short: more of its
// replies may still arrive, so its connection is closed and the next command
// opens a new one. Read errors other than UTF-8 leave the connection as the
// failing read left it.
struct Finish {  // the output is the result
    bool cut_short;
};
struct Fail {
    HdcError error;
    bool cut_short;
};
using Action = std::variant<ReadReply, Finish, Fail>;

// Events.
struct Reply {
    std::string_view text;   // strict: the valid text; lenient: the raw payload
    bool ascii = false;      // strict only: every byte below 0x80
    bool in_output = false;  // received into the output's room, not yet committed
};
struct LimitExpired {};
struct ReadFailed {
    HdcError error;
};
using ReplyEvent = std::variant<Reply, LimitExpired, ReadFailed>;

class ReplyCollector {
public:
    explicit ReplyCollector(TextSink& output) noexcept : output_(&output) {}
    virtual ~ReplyCollector() = default;
    ReplyCollector(const ReplyCollector&) = delete;
    ReplyCollector& operator=(const ReplyCollector&) = delete;

    virtual Action start() = 0;
    virtual Action step(ReplyEvent event) = 0;
    TextSink& output() noexcept { return *output_; }

protected:
    // Adds a strict reply's text to the output: where it was received, or as a
    // copy. The reply's text is not to be read afterwards: a sink may move its
    // storage when it commits (the Python one does on the first non-ASCII text).
    void append(const Reply& reply) {
        if (reply.in_output)
            output_->commit(reply.text.size(), reply.ascii);
        else
            output_->append(reply.text, reply.ascii);
    }

    // A strict read failed. A reply that is not valid UTF-8 was read whole,
    // but the command's later replies may still come: cut short.
    static Fail fail_on(ReadFailed failed) {
        const bool cut_short = failed.error.kind() == HdcError::Kind::Utf8;
        return Fail{std::move(failed.error), cut_short};
    }

private:
    TextSink* output_;
};

}  // namespace vessik
