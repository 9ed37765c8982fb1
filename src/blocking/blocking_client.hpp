// BlockingHdcClient: the one owner of a run time and its AsyncHdcClient, for
// both faces. The specified face runs each operation to completion on the
// calling thread; the managed face starts it and drives it through the run
// time, blocking on its thread or stepped by an event loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/async_client.hpp"
#include "client/result.hpp"
#include "client/runtime.hpp"
#include "client/time_limits.hpp"

namespace vessik {

class BlockingHdcClient {
public:
    // Builds the run time, connects to `addr` (host:port) and completes the
    // handshake without a connect key. On failure nothing is left behind.
    static Result<BlockingHdcClient> create(std::string_view addr, const TimeLimits& limits = {});
    // The managed face's: nothing is opened until the first command, which
    // opens a connection naming `device` (none: no connect key).
    static Result<BlockingHdcClient> managed(std::string_view addr, std::optional<std::string> device,
                                             const TimeLimits& limits = {});

    // Moved into its Python object once; never assigned, so inner_ always goes before runtime_.
    BlockingHdcClient(BlockingHdcClient&&) noexcept;
    BlockingHdcClient& operator=(BlockingHdcClient&&) = delete;
    // Closes the connection, then drops the run time.
    ~BlockingHdcClient();

    // Runs the operation that `operation(async_client, arguments...)` makes,
    // such as run(&AsyncHdcClient::install, packages, replace, shared), to
    // completion and returns its outcome unchanged. One way for every
    // operation, so a new argument of a command changes its core operation
    // and its callers, never this class.
    template <class Operation, class... Arguments>
    auto run(Operation&& operation, Arguments&&... arguments) {
        return runtime_->run(
            std::invoke(std::forward<Operation>(operation), *inner_, std::forward<Arguments>(arguments)...));
    }

    Runtime& runtime() noexcept { return *runtime_; }
    AsyncHdcClient& client() noexcept { return *inner_; }

private:
    BlockingHdcClient(std::unique_ptr<Runtime> runtime, std::unique_ptr<AsyncHdcClient> inner);
    static Result<std::unique_ptr<Runtime>> make_runtime();

    // The destructor drops inner_ before runtime_, which inner_ refers to.
    std::unique_ptr<Runtime> runtime_;
    std::unique_ptr<AsyncHdcClient> inner_;
};

}  // namespace vessik
