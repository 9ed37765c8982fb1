// The session: the state of the client's connection as commands see it, and
// the one place that decides whether a command is written on the connection,
// the connection is opened again first, or the call is refused. Pure: the
// client feeds it what happened and does what it answers.
#pragma once

namespace vessik {

enum class SessionState {
    New,        // no connection yet
    Closed,     // no connection: the last opening failed before its handshake
    Opened,     // a connection whose handshake failed: held, but no command runs on it
    Fresh,      // ready, no command sent yet: what follows the server's record is the first reply
    Busy,       // a command is out and its call is running
    InStep,     // ready, and the last call ended after its command's last reply
    Broken,     // the last call met a failed socket or the server's close: left as it is
    OutOfStep,  // the last call was cut short and its connection closed
};

enum class SessionEvent {
    Command,                 // a command is to be sent, nothing stray was seen
    CommandAfterStrayBytes,  // a command is to be sent, and bytes no command asked for wait unread
    EndedInStep,             // the running call ended after its command's last reply
    CutShort,                // the running call ended before its command's last reply
    EndedBroken,             // the running call met a failed socket or the server's close
    Opening,                 // a connection is about to be opened (construction, device selection, reopening)
    StreamOpened,            // its TCP connection is open
    OpeningFailed,           // its TCP connection could not be opened
    HandshakeDone,           // its handshake succeeded
    HandshakeFailed,         // its handshake failed
};

enum class SessionAction {
    Write,   // write the command on the connection
    Reopen,  // drop the connection, open one naming the same device, then ask again
    Refuse,  // fail the call with "Not connected to HDC server"
    Close,   // drop the connection now
    None,    // nothing to do
};

// What a face asks of the session when a command meets a connection that
// cannot carry it. Specified: only a call cut short is followed by a new
// connection; anything else is refused until a device selection succeeds.
// OnDemand: whatever the state, a command that cannot go out on the
// connection it finds goes out on a new one, opened for it (the first
// command opens the first connection).
enum class Reconnect { Specified, OnDemand };

namespace session_rules {

struct Step {
    SessionAction action;
    SessionState next;
};

inline Step on_command(SessionState state, bool stray_bytes, Reconnect reconnect = Reconnect::Specified) noexcept {
    using enum SessionState;
    if (reconnect == Reconnect::OnDemand && (state == New || state == Closed || state == Opened || state == Broken))
        return {SessionAction::Reopen, Closed};
    switch (state) {
        case Fresh:
        // Nothing can arrive on a failed connection any more; the command
        // meets the failure and reports its own error.
        case Broken: return {SessionAction::Write, Busy};
        case InStep:
            // Bytes that came after the last call's final reply answer no
            // command we could send now; they are dropped with their connection.
            if (stray_bytes) return {SessionAction::Reopen, Closed};
            return {SessionAction::Write, Busy};
        case OutOfStep: return {SessionAction::Reopen, Closed};
        case New:
        case Closed:
        case Opened:
        case Busy: break;
    }
    return {SessionAction::Refuse, state};
}

inline Step next_step(SessionState state, SessionEvent event, Reconnect reconnect = Reconnect::Specified) noexcept {
    using enum SessionState;
    switch (event) {
        case SessionEvent::Command: return on_command(state, false, reconnect);
        case SessionEvent::CommandAfterStrayBytes: return on_command(state, true, reconnect);
        case SessionEvent::EndedInStep: return {SessionAction::None, state == Busy ? InStep : state};
        case SessionEvent::CutShort:
            if (state == Busy) return {SessionAction::Close, OutOfStep};
            return {SessionAction::None, state};
        case SessionEvent::EndedBroken: return {SessionAction::None, state == Busy ? Broken : state};
        case SessionEvent::Opening:
            // The old connection goes first, whatever follows.
            return {SessionAction::Close, Closed};
        case SessionEvent::StreamOpened: return {SessionAction::None, Opened};
        case SessionEvent::OpeningFailed: return {SessionAction::Close, Closed};
        case SessionEvent::HandshakeDone: return {SessionAction::None, state == Opened ? Fresh : state};
        case SessionEvent::HandshakeFailed:
            // The connection stays held until the next opening or the client's end.
            return {SessionAction::None, state};
    }
    return {SessionAction::None, state};
}

}  // namespace session_rules

// Inline: the session is asked three times on every command's path.
class Session {
public:
    explicit Session(Reconnect reconnect = Reconnect::Specified) noexcept : reconnect_(reconnect) {}

    SessionAction on(SessionEvent event) noexcept {
        const session_rules::Step step = session_rules::next_step(state_, event, reconnect_);
        state_ = step.next;
        return step.action;
    }

    SessionState state() const noexcept { return state_; }
    // Only a connection that has carried a command can hold bytes that answer
    // none: on a fresh one they are its first reply.
    bool looks_for_stray_bytes() const noexcept { return state_ == SessionState::InStep; }

private:
    SessionState state_ = SessionState::New;
    Reconnect reconnect_;
};

}  // namespace vessik
