/*
 * Pairs a run time with an asynchronous client that depends on it: create() builds the run time
 * first, opens the client on it, and moves both into one object.
 */
#include "blocking/blocking_client.hpp"

#include <cerrno>
#include <new>
#include <system_error>

namespace vessik {

BlockingHdcClient::BlockingHdcClient(std::unique_ptr<Runtime> runtime, std::unique_ptr<AsyncHdcClient> inner)
    : runtime_(std::move(runtime)), inner_(std::move(inner)) {}

BlockingHdcClient::BlockingHdcClient(BlockingHdcClient&&) noexcept = default;

// A moved-from object has a null inner_, so the reset does nothing there.
BlockingHdcClient::~BlockingHdcClient() {
    // The run time holds nothing between calls; the connection closes here.
    inner_.reset();
}

Result<BlockingHdcClient> BlockingHdcClient::create(std::string_view addr, const TimeLimits& limits) {
    std::unique_ptr<Runtime> runtime;
    // Failures to build the run time are turned into an HdcError, so callers handle them like a
    // failed opening.
    try {
        runtime = std::make_unique<Runtime>();
    } catch (const std::system_error& e) {
        return HdcError::io_os(e.code().value());
    } catch (const std::bad_alloc&) {
        return HdcError::io_os(ENOMEM);
    }
    auto opened = runtime->run(AsyncHdcClient::open(*runtime, std::string(addr), limits));
    if (!opened) return std::move(opened).error();  // the run time is dropped with `runtime`
    return BlockingHdcClient(std::move(runtime), std::move(opened).value());
}

}  // namespace vessik
