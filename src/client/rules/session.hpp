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
    OutOfStep,  // the last call was cut short and its connection closed
};

enum class SessionEvent {
    Command,                // a command is to be sent, nothing stray was seen
    CommandAfterStrayBytes, // a command is to be sent, and bytes no command asked for wait unread
    EndedInStep,            // the running call ended in step (or with its connection broken)
    CutShort,               // the running call ended before its command's last reply
    Opening,                // a connection is about to be opened (construction, device selection, reopening)
    StreamOpened,           // its TCP connection is open
    OpeningFailed,          // its TCP connection could not be opened
    HandshakeDone,          // its handshake succeeded
    HandshakeFailed,        // its handshake failed
};

enum class SessionAction {
    Write,   // write the command on the connection
    Reopen,  // drop the connection, open one naming the same device, then ask again
    Refuse,  // fail the call with "Not connected to HDC server"
    Close,   // drop the connection now
    None,    // nothing to do
};

class Session {
public:
    SessionAction on(SessionEvent event) noexcept;

    SessionState state() const noexcept { return state_; }
    // Only a connection that has carried a command can hold bytes that answer
    // none: on a fresh one they are its first reply.
    bool looks_for_stray_bytes() const noexcept { return state_ == SessionState::InStep; }

private:
    SessionState state_ = SessionState::New;
};

}  // namespace vessik
