// BlockingHdcClient: the synchronous face of the client. It owns one run time
// and one AsyncHdcClient and runs each operation to completion on the
// calling thread.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/result.hpp"
#include "client/target_commands.hpp"
#include "client/text_sink.hpp"
#include "client/time_limits.hpp"

namespace vessik {

class AsyncHdcClient;
class Runtime;

class BlockingHdcClient {
public:
    // Builds the run time, connects to `addr` (host:port) and completes the
    // handshake without a connect key. On failure nothing is left behind.
    static Result<BlockingHdcClient> create(std::string_view addr, const TimeLimits& limits = {});

    BlockingHdcClient(BlockingHdcClient&&) noexcept;
    BlockingHdcClient& operator=(BlockingHdcClient&&) noexcept;
    // Closes the connection, then drops the run time.
    ~BlockingHdcClient();

    Result<std::vector<std::string>> list_targets();
    Status connect_device(std::string_view device_id);
    Result<std::string> shell(std::string_view command);
    Result<std::string> fport(std::string_view local, std::string_view remote);
    Result<std::string> rport(std::string_view remote, std::string_view local);
    Result<std::string> fport_remove(std::string_view task_str);
    Result<std::string> install(std::span<const std::string> packages, bool replace, bool shared);
    Result<std::string> uninstall(std::string_view package, bool keep_data, bool shared);
    Result<std::string> file_send(std::string_view local_path, std::string_view remote_path,
                                  bool compress, bool hold_timestamp, bool sync_mode, bool mode_sync);
    Result<std::string> file_recv(std::string_view remote_path, std::string_view local_path,
                                  bool compress, bool hold_timestamp, bool sync_mode, bool mode_sync);
    Result<std::string> hilog(std::optional<std::string_view> args);
    // The same three, with the output handed straight to `output`.
    Status list_targets(TargetSink& output);
    Status shell(std::string_view command, TextSink& output);
    Status hilog(std::optional<std::string_view> args, TextSink& output);
    Result<std::string> wait_for_device();

private:
    BlockingHdcClient(std::unique_ptr<Runtime> runtime, std::unique_ptr<AsyncHdcClient> inner);

    // The destructor drops inner_ before runtime_, which inner_ refers to.
    std::unique_ptr<Runtime> runtime_;
    std::unique_ptr<AsyncHdcClient> inner_;
};

}  // namespace vessik
