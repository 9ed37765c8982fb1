#include "vessik_native/driver.hpp"

#include <chrono>
#include <cmath>

#include "client/time_limits.hpp"
#include "vessik_native/typed_errors.hpp"

namespace vessik::py {

namespace {

std::string seconds_text(Clock::duration duration) {
    const double seconds = std::chrono::duration<double>(duration).count();
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

}  // namespace

PyError Channel::closed_failure() const {
    if (closed_error) {
        // The error it was closed with, its traceback reset so that raises do not pile up on it.
        PyException_SetTraceback(closed_error.get(), Py_None);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(closed_error.get())), closed_error.get());
        return PyError::fetch();
    }
    return connection_lost(device ? "the device is closed" : "the client is closed");
}

void Channel::close(PyRef error, bool settle) {
    if (closed.load(std::memory_order_acquire)) return;
    if (error) closed_error = std::move(error);
    closed.store(true, std::memory_order_release);
    turns.wake_all();
    // A call between steps is cut here; one being driven on another thread
    // sees `closed` within a slice of its wait and ends by itself. Whoever
    // holds the turn drops the connection when passing it on.
    const bool cut_here = idle != nullptr;
    if (cut_here) idle->cut();
    if (waiting_future) turns.complete(waiting_loop.get(), waiting_future.get());
    // Ten slices: far more than a driven call needs to see the close.
    if (settle && !cut_here) turns.wait_until_free(Clock::now() + 10 * SIGNAL_CHECK_SLICE);
    if (turns.try_take()) pass_on();
}

void Channel::pass_on() {
    if (closed.load(std::memory_order_acquire)) owner.reset();
    turns.release();
}

Flight::Flight(Channel& channel, Work& work, Limits limits)
    : channel_(channel), work_(&work), limits_(limits), waits_(channel.closed) {}

Flight::~Flight() {
    if (task_ && !finished_) cut();
}

void Flight::bind() {
    PacketObserver* packets = trace_ ? &*trace_ : nullptr;
    channel_.owner->runtime().bound_calls(CallBounds{limits_.deadline, &waits_, limits_.silence, packets});
}

void Flight::unbind() { channel_.owner->runtime().bound_calls(std::nullopt); }

void Flight::start() {
    Runtime& rt = channel_.owner->runtime();
    if (CallTrace::wanted()) trace_.emplace(channel_.name);
    task_.emplace(work_->make_task(channel_.owner->client()));
    bind();
    rt.start(*task_);
}

bool Flight::ended() const { return !task_ || !task_->handle() || task_->handle().done(); }

void Flight::drive(Runtime::Until until) {
    if (ended()) return;
    bind();
    channel_.owner->runtime().drive(*task_, until);
    if (auto raised = waits_.take_raised()) raised_ = std::move(raised);
}

std::optional<Flight::Wanted> Flight::wanted() {
    if (ended()) return std::nullopt;
    Runtime& rt = channel_.owner->runtime();
    const Runtime::WaitRequest request = *rt.waiting();
    Wanted wanted{-1, request.events, std::nullopt};
    if (request.fd != platform::NO_SOCKET) wanted.fd = static_cast<long long>(request.fd);
    if (const Deadline until = rt.external_deadline(request)) {
        const std::chrono::duration<double> left = *until - Clock::now();
        wanted.seconds = std::max(left.count(), 0.0);
    }
    return wanted;
}

void Flight::resume(bool ready) {
    if (ended()) return;
    Runtime& rt = channel_.owner->runtime();
    bind();
    if (channel_.closed.load(std::memory_order_acquire)) rt.stop(StopReason::Interrupted);
    rt.resume_external(ready);
}

void Flight::cut() {
    if (!task_ || finished_) return;
    Runtime& rt = channel_.owner->runtime();
    if (!ended()) {
        rt.stop(StopReason::Interrupted);
        // Every wait it asks for now has expired: it ends without blocking.
        while (!ended()) {
            const bool pause = rt.waiting() && rt.waiting()->fd == platform::NO_SOCKET;
            rt.resume_wait(pause ? WaitOutcome::Ready : WaitOutcome::Expired);
        }
    }
    auto dropped = finish();
}

bool Flight::holds_piece() const { return work_->sinks.stream && work_->sinks.stream->holds_text(); }

PyRef Flight::take_piece() { return work_->sinks.stream->take(); }

PyResult<PyRef> Flight::finish() {
    if (finished_) return PyError::runtime_error("the call has ended");
    finished_ = true;
    auto result = outcome();
    if (trace_) {
        if (result)
            trace_->record(work_->describe(), nullptr);
        else
            trace_->record(work_->describe(), result.error().value());
    }
    return result;
}

PyResult<PyRef> Flight::outcome() {
    Runtime& rt = channel_.owner->runtime();
    const StopReason stop = rt.stop_reason();
    rt.stop(StopReason::None);
    unbind();
    Status status = task_->take_result();
    if (raised_) return std::move(*std::exchange(raised_, std::nullopt));
    if (channel_.closed.load(std::memory_order_acquire)) return channel_.closed_failure();
    switch (stop) {
        case StopReason::None: break;
        case StopReason::Deadline:
        case StopReason::Interrupted: return call_timed_out();
        case StopReason::Silence:
            return timed_out("Operation timed out: the server sent nothing for " + seconds_text(*limits_.silence) +
                             " s");
    }
    if (!status) return typed_error(status.error());
    return work_->result();
}

PyResult<PyRef> run_blocking(Channel& channel, Work& work, Limits limits) {
    if (auto refused = refuse_own_stream(channel, nullptr)) return std::move(*refused);
    if (channel.closed.load(std::memory_order_acquire)) return channel.closed_failure();
    if (auto refused = channel.turns.take(limits.deadline, channel.closed)) {
        if (channel.closed.load(std::memory_order_acquire)) return channel.closed_failure();
        return std::move(*refused);
    }
    struct PassOn {
        Channel& channel;
        ~PassOn() { channel.pass_on(); }
    } pass_on{channel};
    if (channel.closed.load(std::memory_order_acquire)) return channel.closed_failure();
    Flight flight(channel, work, limits);
    flight.start();
    flight.drive(Runtime::Until::End);
    return flight.finish();
}

std::optional<PyError> refuse_own_stream(const Channel& channel, PyObject* task) {
    const bool own = task != nullptr ? channel.stream_task == task
                                     : channel.stream_thread && *channel.stream_thread == std::this_thread::get_id();
    if (!own) return std::nullopt;
    return hdc_error("a stream on this " + std::string(channel.device ? "device" : "client") + " is still open: " +
                     channel.stream_name + "; read it to its end or close it before the next call");
}

}  // namespace vessik::py
