/*
 * Implements Connection::receive by passing each call, along with the stored context, to the
 * function that feed_receives set last, or by returning -ENOTCONN while none is set.
 */
#include "fed_receive.hpp"

#include <cerrno>

#include "client/connection.hpp"

namespace fuzzfeed {

namespace {

ReceiveFunction feed = nullptr;
void* feed_context = nullptr;

}  // namespace

void feed_receives(ReceiveFunction receive, void* context) {
    feed = receive;
    feed_context = context;
}

}  // namespace fuzzfeed

namespace vessik {

long Connection::receive(char* into, std::size_t n) {
    if (fuzzfeed::feed == nullptr) return -ENOTCONN;
    return fuzzfeed::feed(fuzzfeed::feed_context, into, n);
}

}  // namespace vessik
