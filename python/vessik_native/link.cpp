/*
 * Makes a link usable for commands: a link without a serial gets a fresh client each time, while
 * one with a serial keeps its client and connects it to its device again.
 */
#include "vessik_native/link.hpp"

namespace vessik::py {

Task<Status> reopen(Link& link) {
    if (!link.client || !link.serial) {
        auto opened = co_await AsyncHdcClient::open(*link.rt, link.address);
        if (!opened) co_return std::move(opened).error();
        link.client = std::move(opened).value();
    }
    if (link.serial) co_return co_await link.client->connect_device(*link.serial);
    co_return success();
}

}  // namespace vessik::py
