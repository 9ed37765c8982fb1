// Reply rules of the target commands, as pure functions over the reply text.
#pragma once

#include <string>
#include <string_view>

#include "client/rules/single_reply.hpp"

namespace vessik {

inline constexpr std::string_view LIST_TARGETS_COMMAND = "list targets";
inline constexpr std::string_view WAIT_COMMAND = "wait";

// Trims characters with the Unicode White_Space property from both ends of
// valid UTF-8 text.
std::string_view trim_white_space(std::string_view text) noexcept;

// Receives the device ids of a "list targets" reply in order. An id is
// valid only during the call. The Python layer builds its list this way,
// without a vector of strings in between.
class TargetSink {
public:
    virtual void add(std::string_view id) = 0;

protected:
    ~TargetSink() = default;
};

// The device ids of a "list targets" reply: lines cut at LF (a CR before it
// goes too), trimmed, empty ones dropped.
void parse_target_list(std::string_view reply, TargetSink& out);

// The rule of "list targets": its one reply, parsed where it lies, so the
// ids are copied once, into their final storage.
class TargetListReply final : public SingleReply {
public:
    explicit TargetListReply(TargetSink& out) noexcept : out_(&out) {}

private:
    void take(std::string_view text) override;
    TargetSink* out_;
};

// The device id of a "wait" reply: the text after the first "is " up to the
// next "is ", trimmed; the whole reply trimmed when there is no "is ".
std::string parse_waited_device(std::string_view reply);

}  // namespace vessik
