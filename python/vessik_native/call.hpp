// Call: one command running on a link, as a Python object. The same object
// serves every face: run() drives it to its end (or, for a stream, to its
// next reply) on the calling thread, letting other threads run while it
// waits; want() and resume() let an event loop drive it instead; stop() cuts
// it short. Whatever the face, a call that ends early closes its connection
// through the session, so nothing of its command reaches a later call.
#pragma once

#include "shared/errors.hpp"
#include "shared/str_sink.hpp"
#include "shared/target_list_sink.hpp"
#include "vessik_native/link.hpp"
#include "vessik_native/stream_sink.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/rules/file_transfer.hpp"
#include "client/rules/forward_node.hpp"

namespace vessik::py {

// What a call's result is made of.
enum class ResultForm {
    Nothing,  // None
    Text,     // the str of `text`
    Targets,  // the list of `targets`
    Value,    // `value` as a str
    Stream,   // str pieces from `stream`, then None
    Removal,  // `value`; a refused removal is a CommandFailed
};

// The call's arguments and destinations: the task refers to them, so they
// live as long as it does.
struct Work {
    explicit Work(Link& link, ResultForm form) : link(link), form(form), stream(*link.rt) {}

    Link& link;
    ResultForm form;
    std::string first;
    std::string second;
    std::optional<std::string> optional_text;
    std::vector<std::string> packages;
    std::optional<ForwardNode> first_node;
    std::optional<ForwardNode> second_node;
    FileTransferOptions options;
    bool first_flag = false;
    bool second_flag = false;

    StrSink text;
    TargetListSink targets;
    std::string value;
    StreamSink stream;

    std::optional<PyError> raised;  // what a signal handler raised while the call waited
    std::optional<Task<Status>> task;
    bool started = false;
    bool finished = false;
};

// Work made ready to run, or why it cannot be.
using Prepared = std::optional<PyError>;

// Makes `work`'s task with `make_task(work)`; the link is marked busy until the call ends.
template <class MakeTask>
Prepared prepare(Work& work, MakeTask make_task) {
    if (work.link.busy) return PyError::runtime_error("another call is running on this connection");
    work.task.emplace(make_task(work));
    work.link.busy = true;
    return std::nullopt;
}

// A new Call object holding prepared `work`. `owner` (the connection object)
// is kept alive by it.
PyResult<PyRef> new_call(PyObject* owner, std::unique_ptr<Work> work);

// Runs prepared `work` that yields one result (not a stream) to its end on
// this thread under `deadline`, with no Call object around it: the result.
PyResult<PyRef> run_to_end(Work& work, Deadline deadline);

// Runs the Call object `call` under `deadline`, as its run() does.
PyResult<PyRef> run_call(PyObject* call, Deadline deadline);

// A time limit in seconds (None: none) and the deadline it sets from now.
PyResult<std::optional<double>> to_seconds(PyObject* object);
Deadline deadline_in(std::optional<double> seconds);

PyResult<PyObject*> call_type();

}  // namespace vessik::py
