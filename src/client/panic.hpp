// A broken internal invariant. Never used for expected failures (those are
// HdcError values); the Python boundary turns it into NativePanic.
#pragma once

#include <stdexcept>
#include <string>

namespace vessik {

class Panic : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] inline void panic(const std::string& message) { throw Panic(message); }

}  // namespace vessik
