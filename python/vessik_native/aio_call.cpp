// asyncio's side of a call: the running loop owns readiness. An AioRun waits
// for its object's turn (a future the turn before it completes, bounded by
// the call's deadline), then steps the call: each wait it asks for becomes a
// future that loop.add_reader or add_writer completes, or a timer at the
// wait's deadline. Cancelling the task, closing the object or dropping the
// awaitable or stream cuts the call short and passes the turn on. No thread,
// and no wait of its own: the loop's.
#include <atomic>
#include <memory>
#include <optional>

#include "client/runtime.hpp"
#include "shared/object_lock.hpp"
#include "vessik_native/managed.hpp"
#include "vessik_native/objects.hpp"

namespace vessik::py {

PyResult<PyRef> new_blocking_stream(PyObject* owner, std::unique_ptr<Work> work, Limits limits);

namespace {

// Kept until the process ends, like the module: a PyRef here would be
// dropped after the interpreter is gone.
struct Asyncio {
    PyObject* get_running_loop = nullptr;
    PyObject* current_task = nullptr;
    PyObject* wake = nullptr;  // _wake(future, value): completes the future unless it is done
};

PyObject* wake_function(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "_wake(future, value)");
        return nullptr;
    }
    PyRef done = PyRef::steal(PyObject_CallMethod(args[0], "done", nullptr));
    if (!done) return nullptr;
    if (!PyObject_IsTrue(done.get())) {
        PyRef set = PyRef::steal(PyObject_CallMethod(args[0], "set_result", "O", args[1]));
        if (!set) return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef wake_definition = {
    "_wake", as_fast_function(reinterpret_cast<FastFunction>(reinterpret_cast<void (*)()>(wake_function))),
    METH_FASTCALL, nullptr};

}  // namespace

PyObject* wake_callable();

namespace {

// Made on first use by whichever thread comes first; another thread making
// them at the same time drops its own.
std::atomic<Asyncio*> made_functions{nullptr};

PyResult<Asyncio*> asyncio() {
    if (Asyncio* made = made_functions.load(std::memory_order_acquire)) return made;
    PyRef module = PyRef::steal(PyImport_ImportModule("asyncio"));
    if (!module) return PyError::fetch();
    PyRef get_running_loop = PyRef::steal(PyObject_GetAttrString(module.get(), "get_running_loop"));
    PyRef current_task = PyRef::steal(PyObject_GetAttrString(module.get(), "current_task"));
    PyRef wake = PyRef::steal(PyCFunction_New(&wake_definition, nullptr));
    if (!get_running_loop || !current_task || !wake) return PyError::fetch();
    auto functions = std::make_unique<Asyncio>(Asyncio{get_running_loop.get(), current_task.get(), wake.get()});
    Asyncio* expected = nullptr;
    if (!made_functions.compare_exchange_strong(expected, functions.get(), std::memory_order_acq_rel)) return expected;
    static_cast<void>(get_running_loop.release());
    static_cast<void>(current_task.release());
    static_cast<void>(wake.release());
    return functions.release();
}

PyResult<PyRef> call(PyObject* callable) {
    PyRef result = PyRef::steal(PyObject_CallNoArgs(callable));
    if (!result) return PyError::fetch();
    return result;
}

// A future of `loop`, marked as asyncio.Future.__await__ marks the futures
// it yields, so that the task waits for it.
PyResult<PyRef> blocking_future(PyObject* loop) {
    PyRef future = PyRef::steal(PyObject_CallMethod(loop, "create_future", nullptr));
    if (!future) return PyError::fetch();
    if (PyObject_SetAttrString(future.get(), "_asyncio_future_blocking", Py_True) < 0) return PyError::fetch();
    return future;
}

// One call (or stream) from the task's side.
class AioRun {
public:
    AioRun(PyObject* owner, std::unique_ptr<Work> work, Limits limits, bool stream)
        : owner_(PyRef::borrow(owner)), work_(std::move(work)), limits_(limits), stream_(stream) {}
    ~AioRun() { abandon(); }
    AioRun(const AioRun&) = delete;
    AioRun& operator=(const AioRun&) = delete;

    // What a step ends with: a future for the task to wait on, or the call's
    // result (for a stream: its next piece; none at its end).
    struct Step {
        PyRef future;
        PyRef value;
        bool ended = false;
    };

    PyResult<Step> step(Runtime::Until until) {
        ObjectLock lock(owner_.get());
        for (;;) {
            switch (state_) {
                case State::Start: {
                    auto started = start();
                    if (!started) return finish_with(std::move(started).error());
                    if (*started) return Step{std::move(*started), {}, false};
                    continue;
                }
                case State::Queued: {
                    auto queued = after_queue();
                    if (!queued) return finish_with(std::move(queued).error());
                    if (*queued) return Step{std::move(*queued), {}, false};
                    continue;
                }
                case State::Running: {
                    auto ran = run(until);
                    if (!ran) return finish_with(std::move(ran).error());
                    return std::move(ran).value();
                }
                case State::Done: return Step{{}, {}, true};
            }
        }
    }

    // Cancelled, dropped or closed: the call is cut short and the turn passed on.
    void abandon() {
        ObjectLock lock(owner_.get());
        unregister();
        Channel& channel = channel_of(owner_.get());
        switch (state_) {
            case State::Queued:
                if (!channel.turns.withdraw(waiter_)) end_turn();
                break;
            case State::Running:
                if (channel.idle == &*flight_) channel.idle = nullptr;
                flight_->cut();
                end_turn();
                break;
            case State::Start:
            case State::Done: break;
        }
        state_ = State::Done;
    }

    bool done() const { return state_ == State::Done; }

private:
    enum class State { Start, Queued, Running, Done };

    Channel& channel() { return channel_of(owner_.get()); }

    // Takes the turn, or queues for it: a future to wait on, or none once held.
    PyResult<PyRef> start() {
        Channel& ch = channel();
        if (ch.closed.load(std::memory_order_acquire)) return ch.closed_failure();
        auto task = current_task();
        if (!task) return std::move(task).error();
        task_ = std::move(task).value();
        if (auto refused = refuse_own_stream(ch, task_.get())) return std::move(*refused);
        if (ch.turns.try_take()) {
            if (auto begun = begin(); !begun) return std::move(begun).error();
            return PyRef();
        }
        auto functions = asyncio();
        if (!functions) return std::move(functions).error();
        auto loop = call((*functions)->get_running_loop);
        if (!loop) return std::move(loop).error();
        loop_ = std::move(loop).value();
        auto future = blocking_future(loop_.get());
        if (!future) return std::move(future).error();
        waiter_.future = PyRef::borrow(future->get());
        waiter_.loop = PyRef::borrow(loop_.get());
        ch.turns.enqueue(waiter_);
        state_ = State::Queued;
        if (limits_.deadline) {
            const std::chrono::duration<double> left = *limits_.deadline - Clock::now();
            if (auto timed = arm_timer(*future, std::max(left.count(), 0.0)); !timed) return std::move(timed).error();
        }
        future_ = PyRef::borrow(future->get());
        return std::move(future).value();
    }

    // Back from waiting for the turn: it was granted, or a limit or a close came first.
    PyResult<PyRef> after_queue() {
        unregister();
        Channel& ch = channel();
        if (!waiter_.granted) {
            const bool late = limits_.deadline && Clock::now() >= *limits_.deadline;
            if (ch.closed.load(std::memory_order_acquire) || late) {
                // Granted meanwhile: the turn is ours to pass on.
                if (!ch.turns.withdraw(waiter_)) end_turn();
                state_ = State::Done;
                if (late) return call_timed_out();
                return ch.closed_failure();
            }
            // Woken with neither: wait again, under the same deadline.
            auto future = blocking_future(loop_.get());
            if (!future) return std::move(future).error();
            waiter_.future = PyRef::borrow(future->get());
            if (limits_.deadline) {
                const std::chrono::duration<double> left = *limits_.deadline - Clock::now();
                if (auto timed = arm_timer(*future, std::max(left.count(), 0.0)); !timed)
                    return std::move(timed).error();
            }
            future_ = PyRef::borrow(future->get());
            return std::move(future).value();
        }
        if (auto begun = begin(); !begun) return std::move(begun).error();
        return PyRef();
    }

    PyResult<PyRef> begin() {
        Channel& ch = channel();
        state_ = State::Running;
        if (ch.closed.load(std::memory_order_acquire)) return ch.closed_failure();
        if (stream_) {
            work_->sinks.stream.emplace(ch.owner->runtime());
            ch.stream_task = task_.get();
            ch.stream_name = "stream_" + work_->describe();
        }
        flight_.emplace(ch, *work_, limits_);
        flight_->start();
        return PyRef::borrow(Py_None);
    }

    PyResult<Step> run(Runtime::Until until) {
        Channel& ch = channel();
        Flight& flight = *flight_;
        if (future_) {
            // Back from a wait: what it brought, unless a close cut the call meanwhile.
            PyRef outcome = PyRef::steal(PyObject_CallMethod(future_.get(), "result", nullptr));
            const bool ready = outcome && outcome.get() == Py_True;
            if (!outcome) PyErr_Clear();
            unregister();
            ch.idle = nullptr;
            if (!flight.finished()) flight.resume(ready);
        }
        for (;;) {
            if (flight.finished()) {
                end_turn();
                state_ = State::Done;
                return ch.closed_failure();
            }
            if (until == Runtime::Until::Pause && flight.holds_piece()) {
                ch.idle = &flight;
                const bool first = std::exchange(first_, false);
                auto piece = stream_piece(flight.take_piece(), first);
                if (!piece) return std::move(piece).error();
                return Step{{}, std::move(piece).value(), false};
            }
            const auto wanted = flight.wanted();
            if (!wanted) {
                ch.idle = nullptr;
                auto outcome = flight.finish();
                end_turn();
                state_ = State::Done;
                if (!outcome) return std::move(outcome).error();
                if (stream_) return Step{{}, {}, true};
                return Step{{}, std::move(outcome).value(), true};
            }
            if (wanted->fd < 0) {
                flight.resume(true);
                continue;
            }
            auto future = wait_for(*wanted);
            if (!future) return std::move(future).error();
            ch.idle = &flight;
            ch.waiting_future = PyRef::borrow(future->get());
            ch.waiting_loop = PyRef::borrow(loop_.get());
            return Step{std::move(future).value(), {}, false};
        }
    }

    PyResult<PyRef> wait_for(const Flight::Wanted& wanted) {
        if (!loop_) {
            auto functions = asyncio();
            if (!functions) return std::move(functions).error();
            auto loop = call((*functions)->get_running_loop);
            if (!loop) return std::move(loop).error();
            loop_ = std::move(loop).value();
        }
        auto functions = asyncio();
        if (!functions) return std::move(functions).error();
        auto future = blocking_future(loop_.get());
        if (!future) return std::move(future).error();
        writing_ = (wanted.events & platform::WRITABLE) != 0;
        PyRef added = PyRef::steal(PyObject_CallMethod(loop_.get(), writing_ ? "add_writer" : "add_reader", "LOOO",
                                                       wanted.fd, (*functions)->wake, future->get(), Py_True));
        if (!added) return PyError::fetch();
        fd_ = wanted.fd;
        future_ = PyRef::borrow(future->get());
        if (wanted.seconds)
            if (auto timed = arm_timer(*future, *wanted.seconds); !timed) return std::move(timed).error();
        return std::move(future).value();
    }

    PyResult<PyRef> arm_timer(const PyRef& future, double seconds) {
        auto functions = asyncio();
        if (!functions) return std::move(functions).error();
        PyRef timer = PyRef::steal(PyObject_CallMethod(loop_.get(), "call_later", "dOOO", seconds, (*functions)->wake,
                                                       future.get(), Py_False));
        if (!timer) return PyError::fetch();
        timer_ = std::move(timer);
        return PyRef::borrow(Py_None);
    }

    // Before the call resumes: the call may close the descriptor.
    void unregister() {
        if (fd_ >= 0 && loop_) {
            PyRef removed =
                PyRef::steal(PyObject_CallMethod(loop_.get(), writing_ ? "remove_writer" : "remove_reader", "L", fd_));
            // A loop already closed has nothing left to remove.
            if (!removed) PyErr_Clear();
        }
        fd_ = -1;
        if (timer_) {
            PyRef cancelled = PyRef::steal(PyObject_CallMethod(timer_.get(), "cancel", nullptr));
            if (!cancelled) PyErr_Clear();
            timer_ = PyRef();
        }
        if (future_) {
            Channel& ch = channel();
            if (ch.waiting_future.get() == future_.get()) {
                ch.waiting_future = PyRef();
                ch.waiting_loop = PyRef();
            }
            future_ = PyRef();
        }
    }

    void end_turn() {
        Channel& ch = channel();
        if (stream_ && ch.stream_task == task_.get()) {
            ch.stream_task = nullptr;
            ch.stream_name.clear();
        }
        ch.pass_on();
    }

    PyResult<Step> finish_with(PyError error) {
        if (state_ != State::Done) abandon();
        return error;
    }

    PyRef owner_;
    std::unique_ptr<Work> work_;
    Limits limits_;
    bool stream_;
    State state_ = State::Start;
    Turns::Waiter waiter_;
    std::optional<Flight> flight_;
    PyRef task_;
    PyRef loop_;
    PyRef future_;
    PyRef timer_;
    long long fd_ = -1;
    bool writing_ = false;
    bool first_ = true;
};

// The awaitable of one call: __await__ gives itself, each send steps it.
struct AioCallObject {
    PyObject_HEAD
    std::unique_ptr<AioRun> run;  // none: already done, its value in `value`
    PyObject* value;              // what an awaitable made done returns
};

AioCallObject* as_call(PyObject* self) { return reinterpret_cast<AioCallObject*>(self); }

// The end of an awaitable: its value as StopIteration's.
PyObject* stop_with(PyObject* value) {
    if (value == nullptr || value == Py_None) return nullptr;
    PyRef stop = PyRef::steal(PyObject_CallOneArg(PyExc_StopIteration, value));
    if (stop) PyErr_SetObject(PyExc_StopIteration, stop.get());
    return nullptr;
}

// Steps the call; its end is StopIteration carrying the call's result.
PyObject* run_to_value(AioCallObject& call) {
    PyObject* out = nullptr;
    PyObject* yielded = entry_point([&]() -> PyResult<PyRef> {
        auto step = call.run->step(Runtime::Until::End);
        if (!step) return std::move(step).error();
        if (step->future) return std::move(step->future);
        out = step->value.release();
        return PyRef();
    });
    if (yielded != nullptr) return yielded;
    call.run.reset();
    if (PyErr_Occurred()) {
        Py_XDECREF(out);
        return nullptr;
    }
    PyObject* result = stop_with(out);
    Py_XDECREF(out);
    return result;
}

PyObject* aio_call_next(PyObject* self) {
    ObjectLock lock(self);
    AioCallObject& call = *as_call(self);
    if (!call.run) {
        // Made done: its value once, then nothing.
        PyObject* value = std::exchange(call.value, nullptr);
        PyObject* out = stop_with(value);
        Py_XDECREF(value);
        return out;
    }
    return run_to_value(call);
}

// throw(exc) from the task (cancellation): `run` is cut short and passes the
// turn on, then the exception goes on.
PyObject* throw_into(PyObject* owner, std::unique_ptr<AioRun>& run, PyObject* const* args, Py_ssize_t nargs) {
    {
        ObjectLock lock(owner);
        run.reset();
    }
    if (nargs < 1) {
        PyErr_SetString(PyExc_TypeError, "throw expected at least 1 argument");
        return nullptr;
    }
    if (PyExceptionInstance_Check(args[0]))
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(args[0])), args[0]);
    else
        PyErr_SetObject(args[0], nargs > 1 ? args[1] : Py_None);
    return nullptr;
}

PyObject* aio_call_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return throw_into(self, as_call(self)->run, args, nargs);
}

PyObject* aio_call_close(PyObject* self, PyObject*) {
    ObjectLock lock(self);
    as_call(self)->run.reset();
    Py_RETURN_NONE;
}

PyObject* aio_call_await(PyObject* self) { return PyRef::borrow(self).release(); }

void aio_call_dealloc(PyObject* self) {
    without_unwinding([self] {
        AioCallObject& call = *as_call(self);
        std::destroy_at(&call.run);
        Py_XDECREF(call.value);
        PyTypeObject* type = Py_TYPE(self);
        type->tp_free(self);
        Py_DECREF(type);
    });
}

PyMethodDef aio_call_methods[] = {
    {"send", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(+[](PyObject* self, PyObject*) {
         return aio_call_next(self);
     })),
     METH_O, nullptr},
    {"throw", as_fast_function(reinterpret_cast<FastFunction>(reinterpret_cast<void (*)()>(aio_call_throw))),
     METH_FASTCALL, nullptr},
    {"close", aio_call_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyResult<PyRef> make_call(std::unique_ptr<AioRun> run, PyObject* value) {
    auto type = aio_call_type();
    if (!type) return std::move(type).error();
    auto* type_object = reinterpret_cast<PyTypeObject*>(*type);
    PyRef object = PyRef::steal(type_object->tp_alloc(type_object, 0));
    if (!object) return PyError::fetch();
    std::construct_at(&as_call(object.get())->run, std::move(run));
    as_call(object.get())->value = value != nullptr ? PyRef::borrow(value).release() : nullptr;
    return object;
}

// An awaitable that is done at once with `value`.
PyResult<PyRef> done_with(PyObject* value) { return make_call(nullptr, value); }

// The async stream: __anext__ gives an awaitable of the next piece.
struct AioStreamObject {
    PyObject_HEAD
    std::unique_ptr<AioRun> run;
};

AioStreamObject* as_aio_stream(PyObject* self) { return reinterpret_cast<AioStreamObject*>(self); }

// The awaitable of one piece of a stream.
struct PieceObject {
    PyObject_HEAD
    PyObject* stream;
};

PyObject* piece_next(PyObject* self) {
    PyObject* stream_object = reinterpret_cast<PieceObject*>(self)->stream;
    ObjectLock lock(stream_object);
    AioStreamObject& stream = *as_aio_stream(stream_object);
    if (!stream.run || stream.run->done()) {
        PyErr_SetNone(PyExc_StopAsyncIteration);
        return nullptr;
    }
    PyObject* piece = nullptr;
    bool ended = false;
    PyObject* yielded = entry_point([&]() -> PyResult<PyRef> {
        auto step = stream.run->step(Runtime::Until::Pause);
        if (!step) return std::move(step).error();
        if (step->future) return std::move(step->future);
        piece = step->value.release();
        ended = step->ended;
        return PyRef();
    });
    if (yielded != nullptr) return yielded;
    if (PyErr_Occurred()) {
        stream.run.reset();
        return nullptr;
    }
    if (ended || piece == nullptr) {
        Py_XDECREF(piece);
        stream.run.reset();
        PyErr_SetNone(PyExc_StopAsyncIteration);
        return nullptr;
    }
    PyObject* out = stop_with(piece);
    Py_DECREF(piece);
    return out;
}

PyObject* piece_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* stream = reinterpret_cast<PieceObject*>(self)->stream;
    return throw_into(stream, as_aio_stream(stream)->run, args, nargs);
}

void piece_dealloc(PyObject* self) {
    Py_XDECREF(reinterpret_cast<PieceObject*>(self)->stream);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef piece_methods[] = {
    {"send", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(+[](PyObject* self, PyObject*) {
         return piece_next(self);
     })),
     METH_O, nullptr},
    {"throw", as_fast_function(reinterpret_cast<FastFunction>(reinterpret_cast<void (*)()>(piece_throw))),
     METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyResult<PyObject*> piece_type() {
    static PyObject* type = nullptr;
    if (type != nullptr) return type;
    static PyType_Slot slots[] = {
        {Py_am_await, reinterpret_cast<void*>(aio_call_await)},  {Py_tp_iter, reinterpret_cast<void*>(aio_call_await)},
        {Py_tp_iternext, reinterpret_cast<void*>(piece_next)},   {Py_tp_methods, piece_methods},
        {Py_tp_dealloc, reinterpret_cast<void*>(piece_dealloc)}, {0, nullptr},
    };
    static PyType_Spec type_spec = {"vessik._core.StreamPiece", static_cast<int>(sizeof(PieceObject)), 0,
                                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    type = PyType_FromSpec(&type_spec);
    if (type == nullptr) return PyError::fetch();
    return type;
}

PyObject* aio_stream_anext(PyObject* self) {
    return entry_point([&]() -> PyResult<PyRef> {
        auto type = piece_type();
        if (!type) return std::move(type).error();
        auto* type_object = reinterpret_cast<PyTypeObject*>(*type);
        PyRef object = PyRef::steal(type_object->tp_alloc(type_object, 0));
        if (!object) return PyError::fetch();
        reinterpret_cast<PieceObject*>(object.get())->stream = PyRef::borrow(self).release();
        return object;
    });
}

PyObject* aio_stream_aclose(PyObject* self, PyObject*) {
    return entry_point([&]() -> PyResult<PyRef> {
        {
            ObjectLock lock(self);
            as_aio_stream(self)->run.reset();
        }
        return done_with(nullptr);
    });
}

PyObject* aio_stream_aenter(PyObject* self, PyObject*) {
    return entry_point([&]() -> PyResult<PyRef> { return done_with(self); });
}

PyObject* aio_stream_aexit(PyObject* self, PyObject* const*, Py_ssize_t) { return aio_stream_aclose(self, nullptr); }

void aio_stream_dealloc(PyObject* self) {
    without_unwinding([self] {
        std::destroy_at(&as_aio_stream(self)->run);
        PyTypeObject* type = Py_TYPE(self);
        type->tp_free(self);
        Py_DECREF(type);
    });
}

PyMethodDef aio_stream_methods[] = {
    {"aclose", aio_stream_aclose, METH_NOARGS,
     "aclose(): cuts the call short if it still runs; the device is free at once."},
    {"__aenter__", aio_stream_aenter, METH_NOARGS, nullptr},
    {"__aexit__", as_fast_function(reinterpret_cast<FastFunction>(reinterpret_cast<void (*)()>(aio_stream_aexit))),
     METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject* wake_callable() {
    auto functions = asyncio();
    if (!functions) {
        std::move(functions).error().restore();
        return nullptr;
    }
    return (*functions)->wake;
}

PyResult<PyRef> current_task() {
    auto functions = asyncio();
    if (!functions) return std::move(functions).error();
    return call((*functions)->current_task);
}

PyResult<PyObject*> aio_call_type() {
    static PyObject* type = nullptr;
    if (type != nullptr) return type;
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("One vessik.aio call: await it once.")},
        {Py_am_await, reinterpret_cast<void*>(aio_call_await)},
        {Py_tp_iter, reinterpret_cast<void*>(aio_call_await)},
        {Py_tp_iternext, reinterpret_cast<void*>(aio_call_next)},
        {Py_tp_methods, aio_call_methods},
        {Py_tp_dealloc, reinterpret_cast<void*>(aio_call_dealloc)},
        {0, nullptr},
    };
    static PyType_Spec type_spec = {"vessik._core.AioCall", static_cast<int>(sizeof(AioCallObject)), 0,
                                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    type = PyType_FromSpec(&type_spec);
    if (type == nullptr) return PyError::fetch();
    return type;
}

PyResult<PyObject*> aio_stream_type() {
    static PyObject* type = nullptr;
    if (type != nullptr) return type;
    // Made here, at import, rather than by the first __anext__ of any thread.
    if (auto piece = piece_type(); !piece) return std::move(piece).error();
    static PyType_Slot slots[] = {
        {Py_tp_doc,
         const_cast<char*>("A call's output as an async iterator, one str per reply as it arrives. The device is held "
                           "until the stream ends; leaving the loop early, aclose(), leaving its async with block or "
                           "dropping it cuts the call short and frees the device at once.")},
        {Py_am_aiter, reinterpret_cast<void*>(aio_call_await)},
        {Py_am_anext, reinterpret_cast<void*>(aio_stream_anext)},
        {Py_tp_methods, aio_stream_methods},
        {Py_tp_dealloc, reinterpret_cast<void*>(aio_stream_dealloc)},
        {0, nullptr},
    };
    static PyType_Spec type_spec = {"vessik._core.AioStream", static_cast<int>(sizeof(AioStreamObject)), 0,
                                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    type = PyType_FromSpec(&type_spec);
    if (type == nullptr) return PyError::fetch();
    return type;
}

PyResult<PyRef> new_aio_call(PyObject* owner, std::unique_ptr<Work> work, Limits limits) {
    return make_call(std::make_unique<AioRun>(owner, std::move(work), limits, false), nullptr);
}

PyResult<PyRef> new_stream(PyObject* owner, std::unique_ptr<Work> work, Limits limits, bool aio) {
    if (!aio) return new_blocking_stream(owner, std::move(work), limits);
    auto type = aio_stream_type();
    if (!type) return std::move(type).error();
    auto* type_object = reinterpret_cast<PyTypeObject*>(*type);
    PyRef object = PyRef::steal(type_object->tp_alloc(type_object, 0));
    if (!object) return PyError::fetch();
    std::construct_at(&as_aio_stream(object.get())->run,
                      std::make_unique<AioRun>(owner, std::move(work), limits, true));
    return object;
}

}  // namespace vessik::py
