// Work: one call of the managed face, from its start to its result: its
// arguments (owned), where its replies go, its task, and how its result is
// made from what the rules say of the reply. A command's Work is made from
// its catalogue row (catalogue.hpp); the drivers (driver.hpp) only see this.
#pragma once

#include "shared/errors.hpp"
#include "shared/str_sink.hpp"
#include "shared/target_list_sink.hpp"

#include <optional>
#include <string>

#include "client/async_client.hpp"
#include "client/task.hpp"
#include "vessik_native/stream_sink.hpp"

namespace vessik::py {

// Where one call's replies go. Only the sink its command's output needs is
// ever written; the rest stay empty and cost nothing.
struct Sinks {
    StrSink text;
    TargetListSink targets;
    std::string reply;
    std::optional<StreamSink> stream;  // a stream's: one reply at a time
    ReplyForm form = ReplyForm::Text;  // Lenient: errors="replace"
    std::string status_key;            // run(): the key of its status line

    TextSink& output() { return stream ? static_cast<TextSink&>(*stream) : text; }
};

class Work {
public:
    virtual ~Work() = default;

    // The command's task on `client`, not started yet.
    virtual Task<Status> make_task(AsyncHdcClient& client) = 0;
    // The Python result of a task that ended in success: the rules' verdict
    // on the reply, raised as its error or converted.
    virtual PyResult<PyRef> result() = 0;
    // What messages name the call by, as it was asked for (stream_shell('top')).
    virtual std::string describe() const = 0;

    Sinks sinks;
};

}  // namespace vessik::py
