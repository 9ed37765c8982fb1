// ReadOutcome: what one packet read found, as one value. The receive machine
// reports it; the exchange driver hands it to a command's reply rule.
#pragma once

#include <string_view>
#include <variant>

#include "client/result.hpp"

namespace vessik {

// A whole packet. Read into the buffer: its payload, valid until the next
// read. Read into a sink: its text without the command code, in the sink's
// room, prepared and not yet committed.
struct Payload {
    std::string_view bytes;
};
// The deadline passed first.
struct Expired {};
// A header the parser refused (zero length, oversized): what follows it on the
// stream can no longer be told apart from a reply.
struct RefusedHeader {
    HdcError error;
};
// The socket failed or the server closed it.
struct Failed {
    HdcError error;
};

using ReadOutcome = std::variant<Payload, Expired, RefusedHeader, Failed>;

// The payload, or the outcome as the error a caller without a reply rule
// reports (the handshake): Expired is a time-out.
inline Result<std::string_view> payload_or_error(ReadOutcome outcome) {
    if (auto* payload = std::get_if<Payload>(&outcome)) return payload->bytes;
    if (auto* refused = std::get_if<RefusedHeader>(&outcome)) return std::move(refused->error);
    if (auto* failed = std::get_if<Failed>(&outcome)) return std::move(failed->error);
    return HdcError::timeout();
}

}  // namespace vessik
