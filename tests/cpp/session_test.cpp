// The session as a table: from a state, an event gives an action and the
// next state. No socket.
#include "client/rules/session.hpp"

#include <gtest/gtest.h>

#include <cstddef>

namespace vessik::testing {
namespace {

using enum SessionState;
using E = SessionEvent;
using A = SessionAction;

struct Row {
    SessionState from;
    SessionEvent event;
    SessionAction action;
    SessionState to;
};

Session session_in(SessionState state) {
    // Every state is reached by the events that lead there in the client.
    Session s;
    auto feed = [&](std::initializer_list<SessionEvent> events) {
        for (SessionEvent e : events) s.on(e);
    };
    switch (state) {
        case New: break;
        case Closed: feed({E::Opening, E::OpeningFailed}); break;
        case Opened: feed({E::Opening, E::StreamOpened}); break;
        case Fresh: feed({E::Opening, E::StreamOpened, E::HandshakeDone}); break;
        case Busy: feed({E::Opening, E::StreamOpened, E::HandshakeDone, E::Command}); break;
        case InStep: feed({E::Opening, E::StreamOpened, E::HandshakeDone, E::Command, E::EndedInStep}); break;
        case OutOfStep: feed({E::Opening, E::StreamOpened, E::HandshakeDone, E::Command, E::CutShort}); break;
        case Broken: feed({E::Opening, E::StreamOpened, E::HandshakeDone, E::Command, E::EndedBroken}); break;
    }
    EXPECT_EQ(s.state(), state);
    return s;
}

// Each row from a session brought to its `from` state the way the client brings it there.
template <std::size_t N>
void check_rows(const Row (&rows)[N]) {
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(row.from) << " + " << static_cast<int>(row.event));
        Session s = session_in(row.from);
        EXPECT_EQ(s.on(row.event), row.action);
        EXPECT_EQ(s.state(), row.to);
    }
}

TEST(Session, WhatACommandMayDoInEachState) {
    const Row rows[] = {
        // Only a ready connection carries a command.
        {New, E::Command, A::Refuse, New},
        {Closed, E::Command, A::Refuse, Closed},
        {Opened, E::Command, A::Refuse, Opened},
        {Fresh, E::Command, A::Write, Busy},
        {InStep, E::Command, A::Write, Busy},
        // Bytes after the server's record are a fresh connection's first reply, never stray.
        {Fresh, E::CommandAfterStrayBytes, A::Write, Busy},
        // Bytes after a call's last reply answer no command: a new connection.
        {InStep, E::CommandAfterStrayBytes, A::Reopen, Closed},
        // A cut-short call's connection is gone: the next command opens another.
        {OutOfStep, E::Command, A::Reopen, Closed},
        {OutOfStep, E::CommandAfterStrayBytes, A::Reopen, Closed},
        // A failed connection is left as it is: the command meets the failure, nothing reconnects.
        {Broken, E::Command, A::Write, Busy},
        {Closed, E::CommandAfterStrayBytes, A::Refuse, Closed},
    };
    check_rows(rows);
}

TEST(Session, HowCallsEndAndConnectionsOpen) {
    const Row rows[] = {
        {Busy, E::EndedInStep, A::None, InStep},
        {Busy, E::CutShort, A::Close, OutOfStep},
        {Busy, E::EndedBroken, A::None, Broken},
        {Broken, E::Opening, A::Close, Closed},
        // Any opening drops the old connection first.
        {InStep, E::Opening, A::Close, Closed},
        {OutOfStep, E::Opening, A::Close, Closed},
        {Opened, E::Opening, A::Close, Closed},
        {Closed, E::StreamOpened, A::None, Opened},
        {Opened, E::HandshakeDone, A::None, Fresh},
        // A failed handshake keeps its connection held, but refuses commands.
        {Opened, E::HandshakeFailed, A::None, Opened},
        {Closed, E::OpeningFailed, A::Close, Closed},
        // Only a running call ends.
        {InStep, E::CutShort, A::None, InStep},
        {Fresh, E::EndedInStep, A::None, Fresh},
    };
    check_rows(rows);
}

TEST(Session, OnlyAConnectionThatCarriedACommandIsLookedAt) {
    const std::pair<SessionState, bool> cases[] = {
        {New, false},  {Closed, false}, {Opened, false},    {Fresh, false},
        {Busy, false}, {InStep, true},  {OutOfStep, false}, {Broken, false},
    };
    for (const auto& [state, looks] : cases) EXPECT_EQ(session_in(state).looks_for_stray_bytes(), looks);
}

}  // namespace
}  // namespace vessik::testing
