#include "client/rules/session.hpp"

namespace vessik {

namespace {

struct Step {
    SessionAction action;
    SessionState next;
};

Step on_command(SessionState state, bool stray_bytes) noexcept {
    using enum SessionState;
    switch (state) {
        case Fresh:
            return {SessionAction::Write, Busy};
        case InStep:
            // Bytes that came after the last call's final reply answer no
            // command we could send now; they are dropped with their connection.
            if (stray_bytes) return {SessionAction::Reopen, Closed};
            return {SessionAction::Write, Busy};
        case OutOfStep:
            return {SessionAction::Reopen, Closed};
        case New:
        case Closed:
        case Opened:
        case Busy:
            break;
    }
    return {SessionAction::Refuse, state};
}

Step next_step(SessionState state, SessionEvent event) noexcept {
    using enum SessionState;
    switch (event) {
        case SessionEvent::Command:
            return on_command(state, false);
        case SessionEvent::CommandAfterStrayBytes:
            return on_command(state, true);
        case SessionEvent::EndedInStep:
            return {SessionAction::None, state == Busy ? InStep : state};
        case SessionEvent::CutShort:
            if (state == Busy) return {SessionAction::Close, OutOfStep};
            return {SessionAction::None, state};
        case SessionEvent::Opening:
            // The old connection goes first, whatever follows.
            return {SessionAction::Close, Closed};
        case SessionEvent::StreamOpened:
            return {SessionAction::None, Opened};
        case SessionEvent::OpeningFailed:
            return {SessionAction::Close, Closed};
        case SessionEvent::HandshakeDone:
            return {SessionAction::None, state == Opened ? Fresh : state};
        case SessionEvent::HandshakeFailed:
            // The connection stays held until the next opening or the client's end.
            return {SessionAction::None, state == Opened ? Opened : state};
    }
    return {SessionAction::None, state};
}

}  // namespace

SessionAction Session::on(SessionEvent event) noexcept {
    const Step step = next_step(state_, event);
    state_ = step.next;
    return step.action;
}

}  // namespace vessik
