#include "blocking/blocking_client.hpp"

#include <new>

#include "client/async_client.hpp"
#include "client/runtime.hpp"

namespace vessik {

BlockingHdcClient::BlockingHdcClient(std::unique_ptr<Runtime> runtime, std::unique_ptr<AsyncHdcClient> inner)
    : runtime_(std::move(runtime)), inner_(std::move(inner)) {}

BlockingHdcClient::BlockingHdcClient(BlockingHdcClient&&) noexcept = default;
BlockingHdcClient& BlockingHdcClient::operator=(BlockingHdcClient&&) noexcept = default;

BlockingHdcClient::~BlockingHdcClient() {
    // The run time holds nothing between calls; the connection closes here.
    inner_.reset();
}

Result<BlockingHdcClient> BlockingHdcClient::create(std::string_view addr, const TimeLimits& limits) {
    std::unique_ptr<Runtime> runtime;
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

Result<std::vector<std::string>> BlockingHdcClient::list_targets() { return runtime_->run(inner_->list_targets()); }

Status BlockingHdcClient::list_targets(TargetSink& output) { return runtime_->run(inner_->list_targets(output)); }

Status BlockingHdcClient::connect_device(std::string_view device_id) {
    return runtime_->run(inner_->connect_device(device_id));
}

Result<std::string> BlockingHdcClient::shell(std::string_view command) { return runtime_->run(inner_->shell(command)); }

Result<std::string> BlockingHdcClient::fport(std::string_view local, std::string_view remote) {
    // Both nodes are checked before anything touches the connection.
    auto local_node = ForwardNode::parse(local);
    if (!local_node) return std::move(local_node).error();
    auto remote_node = ForwardNode::parse(remote);
    if (!remote_node) return std::move(remote_node).error();
    return runtime_->run(inner_->fport(local_node.value(), remote_node.value()));
}

Result<std::string> BlockingHdcClient::rport(std::string_view remote, std::string_view local) {
    auto remote_node = ForwardNode::parse(remote);
    if (!remote_node) return std::move(remote_node).error();
    auto local_node = ForwardNode::parse(local);
    if (!local_node) return std::move(local_node).error();
    return runtime_->run(inner_->rport(remote_node.value(), local_node.value()));
}

Result<std::string> BlockingHdcClient::fport_remove(std::string_view task_str) {
    return runtime_->run(inner_->fport_remove(task_str));
}

Result<std::string> BlockingHdcClient::install(std::span<const std::string> packages, bool replace, bool shared) {
    return runtime_->run(inner_->install(packages, replace, shared));
}

Result<std::string> BlockingHdcClient::uninstall(std::string_view package, bool keep_data, bool shared) {
    return runtime_->run(inner_->uninstall(package, keep_data, shared));
}

Result<std::string> BlockingHdcClient::file_send(std::string_view local_path, std::string_view remote_path,
                                                 bool compress, bool hold_timestamp, bool sync_mode, bool mode_sync) {
    const FileTransferOptions options{hold_timestamp, sync_mode, compress, mode_sync};
    return runtime_->run(inner_->file_send(local_path, remote_path, options));
}

Result<std::string> BlockingHdcClient::file_recv(std::string_view remote_path, std::string_view local_path,
                                                 bool compress, bool hold_timestamp, bool sync_mode, bool mode_sync) {
    const FileTransferOptions options{hold_timestamp, sync_mode, compress, mode_sync};
    return runtime_->run(inner_->file_recv(remote_path, local_path, options));
}

Result<std::string> BlockingHdcClient::hilog(std::optional<std::string_view> args) {
    return runtime_->run(inner_->hilog(args));
}

Status BlockingHdcClient::shell(std::string_view command, TextSink& output) {
    return runtime_->run(inner_->shell(command, output));
}

Status BlockingHdcClient::hilog(std::optional<std::string_view> args, TextSink& output) {
    return runtime_->run(inner_->hilog(args, output));
}

Result<std::string> BlockingHdcClient::wait_for_device() { return runtime_->run(inner_->wait_for_device()); }

}  // namespace vessik
