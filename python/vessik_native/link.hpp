// Link: what one vessik connection object owns: its run time, the client (made
// by the first call), the server address and the device it is bound to.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "client/async_client.hpp"
#include "client/runtime.hpp"
#include "client/task.hpp"

namespace vessik::py {

struct Link {
    std::unique_ptr<Runtime> rt = std::make_unique<Runtime>();
    std::unique_ptr<AsyncHdcClient> client;  // none until the first call opens it
    std::string address;
    std::optional<std::string> serial;  // the device every connection of this link names
    bool busy = false;                  // a call is running on it
};

// Opens the link's connection when no command can go out on the one it has
// (none yet, a failed or stopped opening, a broken connection), bound to the
// link's device when it names one.
Task<Status> reopen(Link& link);

// Runs `operation(client)` (a Task<Status>) on the link, opening it first when it needs that.
template <class Operation>
Task<Status> on_link(Link& link, Operation operation) {
    if (!link.client || !link.client->ready_for_commands())
        if (auto opened = co_await reopen(link); !opened) co_return opened;
    co_return co_await operation(*link.client);
}

}  // namespace vessik::py
