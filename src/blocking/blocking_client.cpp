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

Result<std::unique_ptr<Runtime>> BlockingHdcClient::make_runtime() {
    try {
        return std::make_unique<Runtime>();
    } catch (const std::system_error& e) {
        return HdcError::io_os(e.code().value());
    } catch (const std::bad_alloc&) {
        return HdcError::io_os(ENOMEM);
    }
}

Result<BlockingHdcClient> BlockingHdcClient::managed(std::string_view addr, std::optional<std::string> device,
                                                     const TimeLimits& limits) {
    auto made = make_runtime();
    if (!made) return std::move(made).error();
    std::unique_ptr<Runtime> runtime = std::move(made).value();
    auto client = AsyncHdcClient::on_demand(*runtime, std::string(addr), std::move(device), limits);
    return BlockingHdcClient(std::move(runtime), std::move(client));
}

Result<BlockingHdcClient> BlockingHdcClient::create(std::string_view addr, const TimeLimits& limits) {
    auto made = make_runtime();
    if (!made) return std::move(made).error();
    std::unique_ptr<Runtime> runtime = std::move(made).value();
    auto opened = runtime->run(AsyncHdcClient::open(*runtime, std::string(addr), limits));
    if (!opened) return std::move(opened).error();  // the run time is dropped with `runtime`
    return BlockingHdcClient(std::move(runtime), std::move(opened).value());
}

}  // namespace vessik
