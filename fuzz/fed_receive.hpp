// The fuzz build's receive primitive: a Connection receives from a function
// that a fuzz target sets, not from a socket. Only the fuzz build links it
// (fed_receive.cpp takes the place of the core's socket_receive.cpp).
#pragma once

#include <cstddef>

namespace fuzzfeed {

// Answers like recv: bytes given, 0 at the end, -errno.
using ReceiveFunction = long (*)(void* context, char* into, std::size_t n);

// Every Connection of the process receives through this until it is set again.
void feed_receives(ReceiveFunction receive, void* context);

}  // namespace fuzzfeed
