#include "blocking/blocking_client.hpp"

#include <cerrno>
#include <new>
#include <system_error>

namespace vessik {

namespace {

struct NodePair {
    ForwardNode first;
    ForwardNode second;
};

Result<NodePair> parse_nodes(std::string_view first, std::string_view second) {
    auto first_node = ForwardNode::parse(first);
    if (!first_node) return std::move(first_node).error();
    auto second_node = ForwardNode::parse(second);
    if (!second_node) return std::move(second_node).error();
    return NodePair{std::move(first_node).value(), std::move(second_node).value()};
}

}  // namespace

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

Result<std::string> BlockingHdcClient::fport(std::string_view local, std::string_view remote) {
    auto nodes = parse_nodes(local, remote);
    if (!nodes) return std::move(nodes).error();
    return run(&AsyncHdcClient::fport, nodes->first, nodes->second);
}

Result<std::string> BlockingHdcClient::rport(std::string_view remote, std::string_view local) {
    auto nodes = parse_nodes(remote, local);
    if (!nodes) return std::move(nodes).error();
    return run(&AsyncHdcClient::rport, nodes->first, nodes->second);
}

}  // namespace vessik
