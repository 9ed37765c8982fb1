// PythonWaits: the Python face's say in every blocking wait of a call. The
// interpreter lock is given up around the system call that blocks, and only
// there: everything that touches Python objects (the str a reply is received
// into) runs with it held. The wait is cut into slices: on the main thread
// so that a signal that woke another thread still reaches its Python handler
// in time (a handler that raises stops the call), on every thread so that a
// close from another thread stops it.
#pragma once

#include "shared/errors.hpp"

#include <atomic>
#include <optional>

#include "client/call_bounds.hpp"

namespace vessik::py {

class PythonWaits final : public WaitObserver {
public:
    // Also stops the call once `closed` is set (by another thread closing its
    // object): every wait is cut into slices, on every thread.
    explicit PythonWaits(const std::atomic<bool>& closed);

    std::optional<std::chrono::milliseconds> slice() const noexcept override;
    void before_block() noexcept override { saved_ = PyEval_SaveThread(); }
    void after_block() noexcept override { PyEval_RestoreThread(saved_); }
    bool interrupted() override;

    // The exception a signal handler raised, once it stopped the call.
    std::optional<PyError> take_raised() { return std::exchange(raised_, std::nullopt); }

private:
    bool main_thread_;
    const std::atomic<bool>* closed_;
    PyThreadState* saved_ = nullptr;
    std::optional<PyError> raised_;
};

// Records which thread is the interpreter's main thread (at import).
PyResult<PyRef> note_main_thread();

// Whether this is the interpreter's main thread, the one that runs signal handlers.
bool on_main_thread() noexcept;

}  // namespace vessik::py
