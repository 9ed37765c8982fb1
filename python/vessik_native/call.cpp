#include "vessik_native/call.hpp"

#include <chrono>
#include <cmath>
#include <memory>

#include "shared/conversions.hpp"
#include "vessik_native/python_waits.hpp"
#include "vessik_native/typed_errors.hpp"

namespace vessik::py {

namespace {

struct CallObject {
    PyObject_HEAD
    PyObject* owner;
    std::unique_ptr<Work> work;
};

CallObject* as_call(PyObject* self) { return reinterpret_cast<CallObject*>(self); }

bool done(const Work& work) { return work.task->handle().done(); }

PyResult<PyRef> removal_failure(HdcError error) {
    const auto* refused = error.get<HdcError::Protocol>();
    if (refused && refused->text.starts_with("[Fail]")) return command_failed(refused->text);
    return typed_error(error);
}

PyResult<PyRef> result_of(Work& work) {
    switch (work.form) {
        case ResultForm::Nothing:
        case ResultForm::Stream: return PyRef::borrow(Py_None);
        case ResultForm::Text: return work.text.take();
        case ResultForm::Targets: return work.targets.take();
        case ResultForm::Value:
        case ResultForm::Removal: return new_str(work.value);
    }
    return PyRef::borrow(Py_None);
}

// The call has ended: its outcome as a Python result or error.
PyResult<PyRef> finish(Work& work) {
    Runtime& rt = *work.link.rt;
    const StopReason stop = rt.stop_reason();
    rt.stop(StopReason::None);
    work.finished = true;
    work.link.busy = false;
    Status status = work.task->take_result();
    if (work.raised) return std::move(*std::exchange(work.raised, std::nullopt));
    if (stop != StopReason::None) return call_timed_out();
    if (!status) {
        if (work.form == ResultForm::Removal) return removal_failure(std::move(status).error());
        return typed_error(status.error());
    }
    return result_of(work);
}

void start(Work& work) {
    if (work.started) return;
    work.started = true;
    work.link.rt->start(*work.task);
}

// Ends a stopped call without blocking: every wait it asks for has expired.
void drive_out(Work& work) {
    Runtime& rt = *work.link.rt;
    start(work);
    while (!done(work)) rt.resume_wait(rt.waiting()->fd == platform::NO_SOCKET ? WaitOutcome::Ready : WaitOutcome::Expired);
}

PyResult<PyRef> ended_error() { return PyError::runtime_error("the call has ended"); }

// Drives the call on this thread until it ends (its result) or, for a
// stream, until its next reply (that reply's text).
PyResult<PyRef> run_until(Work& work, Deadline deadline) {
    if (work.finished) return ended_error();
    Runtime& rt = *work.link.rt;
    PythonWaits waits;
    rt.bound_calls(CallBounds{deadline, &waits});
    struct Unbind {
        Runtime& rt;
        ~Unbind() { rt.bound_calls(std::nullopt); }
    } unbind{rt};
    start(work);
    while (!done(work)) {
        const Runtime::WaitRequest request = *rt.waiting();
        if (request.fd == platform::NO_SOCKET) {
            if (work.stream.holds_text()) return work.stream.take();
            // Replies that keep coming never make the stream wait: the deadline is looked at here too.
            if (deadline && Clock::now() >= *deadline) rt.stop(StopReason::Deadline);
        }
        rt.resume_wait(rt.wait(request));
    }
    if (auto raised = waits.take_raised()) work.raised = std::move(raised);
    return finish(work);
}

// run(timeout)
PyResult<PyRef> run(Work& work, PyObject* timeout) {
    auto seconds = to_seconds(timeout);
    if (!seconds) return std::move(seconds).error();
    return run_until(work, deadline_in(*seconds));
}

// want(): None once the call has ended, else (fd, events, seconds) of the
// wait it asks for: fd -1 for a pause (take the reply, then resume), seconds
// None for no limit.
PyResult<PyRef> want(Work& work) {
    if (work.finished) return ended_error();
    start(work);
    if (done(work)) return PyRef::borrow(Py_None);
    const Runtime::WaitRequest request = *work.link.rt->waiting();
    PyRef seconds = PyRef::borrow(Py_None);
    if (request.deadline) {
        const std::chrono::duration<double> left = *request.deadline - Clock::now();
        seconds = PyRef::steal(PyFloat_FromDouble(std::max(left.count(), 0.0)));
        if (!seconds) return PyError::fetch();
    }
    // A socket handle is wider than int on Windows; a pause is -1 on every platform.
    const long long fd = request.fd == platform::NO_SOCKET ? -1 : static_cast<long long>(request.fd);
    PyRef tuple = PyRef::steal(Py_BuildValue("(LiO)", fd, static_cast<int>(request.events), seconds.get()));
    if (!tuple) return PyError::fetch();
    return tuple;
}

PyResult<PyRef> resume(Work& work, PyObject* ready) {
    if (work.finished || !work.started || done(work)) return PyError::runtime_error("the call is not waiting");
    const int is_ready = PyObject_IsTrue(ready);
    if (is_ready < 0) return PyError::fetch();
    work.link.rt->resume_wait(is_ready ? WaitOutcome::Ready : WaitOutcome::Expired);
    return PyRef::borrow(Py_None);
}

// stop(): cuts the call short and ends it; its outcome is dropped.
PyResult<PyRef> stop(Work& work) {
    if (work.finished) return PyRef::borrow(Py_None);
    if (!work.started || !done(work)) work.link.rt->stop(StopReason::Deadline);
    drive_out(work);
    auto dropped = finish(work);
    return PyRef::borrow(Py_None);
}

PyResult<PyRef> result(Work& work) {
    if (work.finished) return ended_error();
    if (!work.started || !done(work)) return PyError::runtime_error("the call is still running");
    return finish(work);
}

PyResult<PyRef> take_chunk(Work& work) {
    if (!work.stream.holds_text()) return PyRef::borrow(Py_None);
    return work.stream.take();
}

template <PyResult<PyRef> (*Method)(Work&)>
PyObject* method_noargs(PyObject* self, PyObject*) {
    return entry_point([&] { return Method(*as_call(self)->work); });
}

template <PyResult<PyRef> (*Method)(Work&, PyObject*)>
PyObject* method_onearg(PyObject* self, PyObject* argument) {
    return entry_point([&] { return Method(*as_call(self)->work, argument); });
}

PyMethodDef call_methods[] = {
    {"run", method_onearg<run>, METH_O, "run(timeout) -> result, or a stream's next text"},
    {"want", method_noargs<want>, METH_NOARGS, "want() -> None | (fd, events, seconds)"},
    {"resume", method_onearg<resume>, METH_O, "resume(ready) after the wait want() asked for"},
    {"stop", method_noargs<stop>, METH_NOARGS, "stop(): cuts the call short"},
    {"result", method_noargs<result>, METH_NOARGS, "result() of a call that has ended"},
    {"take_chunk", method_noargs<take_chunk>, METH_NOARGS, "take_chunk() -> a stream's text, or None"},
    {nullptr, nullptr, 0, nullptr},
};

void call_dealloc(PyObject* self) {
    without_unwinding([self] {
        CallObject* call = as_call(self);
        if (Work* work = call->work.get(); work && !work->finished) {
            // An abandoned call is cut short; its outcome goes nowhere.
            if (work->started) {
                work->link.rt->stop(StopReason::Deadline);
                drive_out(*work);
                work->link.rt->stop(StopReason::None);
            }
            work->link.busy = false;
        }
        std::destroy_at(&call->work);
        Py_XDECREF(call->owner);
        PyTypeObject* type = Py_TYPE(self);
        type->tp_free(self);
        Py_DECREF(type);
    });
}

}  // namespace

PyResult<PyObject*> call_type() {
    static PyObject* type = nullptr;
    if (type != nullptr) return type;
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("One command running on a vessik connection.")},
        {Py_tp_methods, call_methods},
        {Py_tp_dealloc, reinterpret_cast<void*>(call_dealloc)},
        {0, nullptr},
    };
    static PyType_Spec type_spec = {"vessik._core.Call", static_cast<int>(sizeof(CallObject)), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    type = PyType_FromSpec(&type_spec);
    if (type == nullptr) return PyError::fetch();
    return type;
}

PyResult<PyRef> new_call(PyObject* owner, std::unique_ptr<Work> work) {
    auto type = call_type();
    if (!type) return std::move(type).error();
    auto* type_object = reinterpret_cast<PyTypeObject*>(*type);
    PyRef object = PyRef::steal(type_object->tp_alloc(type_object, 0));
    if (!object) return PyError::fetch();
    CallObject* call = as_call(object.get());
    call->owner = PyRef::borrow(owner).release();
    std::construct_at(&call->work, std::move(work));
    return object;
}

PyResult<PyRef> run_to_end(Work& work, Deadline deadline) { return run_until(work, deadline); }

PyResult<PyRef> run_call(PyObject* call, Deadline deadline) {
    auto type = call_type();
    if (!type) return std::move(type).error();
    if (!PyObject_TypeCheck(call, reinterpret_cast<PyTypeObject*>(*type))) return PyError::type_error("not a Call");
    return run_until(*as_call(call)->work, deadline);
}

PyResult<std::optional<double>> to_seconds(PyObject* object) {
    if (object == Py_None) return std::optional<double>();
    const double seconds = PyFloat_AsDouble(object);
    if (seconds == -1.0 && PyErr_Occurred()) return PyError::fetch();
    if (std::isnan(seconds)) return PyError::lazy([] { return PyExc_ValueError; }, "Invalid value NaN (not a number)");
    // A deadline must fit the clock; a second to spare covers the rounding of so large a double.
    const std::chrono::duration<double> room = TimePoint::max() - Clock::now();
    if (seconds >= room.count() - 1.0)
        return PyError::lazy([] { return PyExc_OverflowError; }, "timeout value is too large");
    return std::optional<double>(seconds);
}

Deadline deadline_in(std::optional<double> seconds) {
    if (!seconds) return std::nullopt;
    const auto left = std::chrono::duration<double>(std::max(*seconds, 0.0));
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(left);
}

}  // namespace vessik::py
