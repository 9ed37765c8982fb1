// CallBounds: what bounds one whole call beyond each step's own limit. A face
// that offers per-call time limits and interruption hands one to the run time
// for the length of a call; without one the run time waits exactly as the
// steps ask. The core stays free of any interpreter: the observer is the
// face's say in every blocking wait.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace vessik {

// Why a call was stopped before its own end.
enum class StopReason { None, Deadline, Interrupted, Silence };

class WaitObserver {
public:
    // The longest one blocking wait may last before interrupted() is asked
    // again; none: the wait is not cut into slices.
    virtual std::optional<std::chrono::milliseconds> slice() const noexcept = 0;
    // Around the one system call that blocks (a face lets other threads run there).
    virtual void before_block() noexcept = 0;
    virtual void after_block() noexcept = 0;
    // Asked after every blocking wait; true stops the call.
    virtual bool interrupted() = 0;

protected:
    ~WaitObserver() = default;
};

// Told of every packet a call writes and reads, while a face traces it; the
// core keeps no record of its own.
class PacketObserver {
public:
    virtual void packet(bool sent, std::string_view payload) = 0;

protected:
    ~PacketObserver() = default;
};

struct CallBounds {
    std::optional<std::chrono::steady_clock::time_point> deadline;  // none: only the steps' limits
    WaitObserver* observer = nullptr;
    // The longest one wait may last with nothing from the server (none: no
    // such limit). It restarts with every wait, so a reply that keeps coming
    // keeps the call going; a server that stops answering stops it.
    std::optional<std::chrono::steady_clock::duration> silence;
    PacketObserver* packets = nullptr;  // none: nothing is told
};

}  // namespace vessik
