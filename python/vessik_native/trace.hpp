// The trace: one DEBUG record per call on the "vessik" logger (the object,
// the command text, the time taken, the outcome) and one record per packet
// on "vessik.wire" at level WIRE, made only while those loggers are enabled
// for them. Off, a call costs one isEnabledFor and nothing else: the core is
// told of packets only while a WireTrace is set in the call's bounds.
#pragma once

#include "shared/errors.hpp"

#include <chrono>
#include <optional>
#include <string>

#include "client/call_bounds.hpp"

namespace vessik::py {

inline constexpr int WIRE_LEVEL = 5;

// set_loggers(call_logger, wire_logger), from vessik's Python half.
PyResult<PyRef> set_loggers(PyObject* call_logger, PyObject* wire_logger);

// One call's trace, made when the call starts.
class CallTrace final : public PacketObserver {
public:
    // Whether calls are traced now; asked once per call.
    static bool wanted();

    explicit CallTrace(std::string object);
    void packet(bool sent, std::string_view payload) override;
    bool wire() const noexcept { return wire_; }
    // The call's record, once it ended (`error` null: it succeeded).
    void record(std::string_view call, PyObject* error);

private:
    std::string object_;
    std::string command_;  // the first packet the call sent
    bool wire_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace vessik::py
