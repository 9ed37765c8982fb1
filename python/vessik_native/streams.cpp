// The blocking face's streams: an iterator over a call's replies that holds
// its object's turn until the call ends. Leaving it early — break, an
// exception, close(), its with block, garbage collection — cuts the call
// short and passes the turn on at once.
#include <memory>
#include <optional>
#include <thread>

#include "shared/object_lock.hpp"
#include "vessik_native/managed.hpp"
#include "vessik_native/objects.hpp"

namespace vessik::py {

namespace {

struct StreamObject {
    PyObject_HEAD
    PyObject* owner;  // the Client or Device, kept alive by the stream
    std::unique_ptr<Work> work;
    Limits limits;
    std::optional<Flight> flight;
    bool ended;
    bool first;    // no piece handed out yet
    bool reading;  // a thread waits in next() for a piece (its object's lock let go meanwhile)
};

StreamObject* as_stream(PyObject* self) { return reinterpret_cast<StreamObject*>(self); }

void end(StreamObject& stream) {
    if (stream.ended) return;
    stream.ended = true;
    if (!stream.flight) return;
    Channel& channel = channel_of(stream.owner);
    if (channel.idle == &*stream.flight) channel.idle = nullptr;
    stream.flight->cut();
    channel.stream_thread.reset();
    channel.stream_name.clear();
    channel.pass_on();
}

// Takes the turn and starts the call, at the first piece asked for.
std::optional<PyError> begin(StreamObject& stream) {
    Channel& channel = channel_of(stream.owner);
    if (auto refused = refuse_own_stream(channel, nullptr)) return refused;
    if (channel.closed.load(std::memory_order_acquire)) return channel.closed_failure();
    if (auto refused = channel.turns.take(stream.limits.deadline, channel.closed)) {
        if (channel.closed.load(std::memory_order_acquire)) return channel.closed_failure();
        return refused;
    }
    if (channel.closed.load(std::memory_order_acquire)) {
        channel.pass_on();
        return channel.closed_failure();
    }
    stream.work->sinks.stream.emplace(channel.owner->runtime());
    stream.flight.emplace(channel, *stream.work, stream.limits);
    channel.stream_thread = std::this_thread::get_id();
    channel.stream_name = "stream_" + stream.work->describe();
    stream.flight->start();
    return std::nullopt;
}

PyResult<PyRef> next_piece(StreamObject& stream) {
    if (stream.ended) return PyRef();
    if (!stream.flight)
        if (auto refused = begin(stream)) {
            stream.ended = true;
            return std::move(*refused);
        }
    Channel& channel = channel_of(stream.owner);
    Flight& flight = *stream.flight;
    if (flight.finished()) {
        // Cut short by a close while it waited for its next read.
        end(stream);
        return channel.closed_failure();
    }
    channel.idle = nullptr;
    // A piece that came while the call started is handed out before it goes on.
    if (!flight.holds_piece()) flight.drive(Runtime::Until::Pause);
    if (flight.holds_piece()) {
        channel.idle = &flight;
        const bool first = std::exchange(stream.first, false);
        auto piece = stream_piece(flight.take_piece(), first);
        if (!piece) end(stream);
        return piece;
    }
    auto outcome = flight.finish();
    end(stream);
    if (!outcome) return std::move(outcome).error();
    return PyRef();  // the end: StopIteration
}

// A stream read on one thread while another waits in it for a piece: its
// call is driven by one thread at a time, as a generator is.
PyError read_elsewhere() {
    return PyError::lazy([] { return PyExc_ValueError; }, "the stream is being read by another thread");
}

PyObject* stream_next(PyObject* self) {
    return entry_point([&]() -> PyResult<PyRef> {
        StreamObject& stream = *as_stream(self);
        // Every stream of an object is its object's lock's, as the object is.
        ObjectLock lock(stream.owner);
        if (stream.reading) return read_elsewhere();
        stream.reading = true;
        auto piece = next_piece(stream);
        stream.reading = false;
        return piece;
    });
}

PyObject* stream_close(PyObject* self, PyObject*) {
    return entry_point([&]() -> PyResult<PyRef> {
        StreamObject& stream = *as_stream(self);
        ObjectLock lock(stream.owner);
        if (stream.reading) return read_elsewhere();
        end(stream);
        return PyRef::borrow(Py_None);
    });
}

PyObject* stream_enter(PyObject* self, PyObject*) { return PyRef::borrow(self).release(); }

PyObject* stream_exit(PyObject* self, PyObject* const*, Py_ssize_t) { return stream_close(self, nullptr); }

PyObject* stream_iter(PyObject* self) { return PyRef::borrow(self).release(); }

void stream_dealloc(PyObject* self) {
    without_unwinding([self] {
        StreamObject& stream = *as_stream(self);
        {
            ObjectLock lock(stream.owner);
            end(stream);
        }
        std::destroy_at(&stream.flight);
        std::destroy_at(&stream.work);
        Py_XDECREF(stream.owner);
        PyTypeObject* type = Py_TYPE(self);
        type->tp_free(self);
        Py_DECREF(type);
    });
}

PyMethodDef stream_methods[] = {
    {"close", stream_close, METH_NOARGS, "close(): cuts the call short if it still runs; the device is free at once."},
    {"__enter__", stream_enter, METH_NOARGS, nullptr},
    {"__exit__", as_fast_function(reinterpret_cast<FastFunction>(reinterpret_cast<void (*)()>(stream_exit))),
     METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyResult<PyObject*> stream_type() {
    static PyObject* type = nullptr;
    if (type != nullptr) return type;
    static PyType_Slot slots[] = {
        {Py_tp_doc,
         const_cast<char*>("A call's output, one str per reply as it arrives, holding at most one reply. The device "
                           "is held until the stream ends; leaving the loop early, close(), leaving its with block "
                           "or dropping it cuts the call short and frees the device at once.")},
        {Py_tp_iter, reinterpret_cast<void*>(stream_iter)},
        {Py_tp_iternext, reinterpret_cast<void*>(stream_next)},
        {Py_tp_methods, stream_methods},
        {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
        {0, nullptr},
    };
    static PyType_Spec type_spec = {"vessik._core.Stream", static_cast<int>(sizeof(StreamObject)), 0,
                                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    type = PyType_FromSpec(&type_spec);
    if (type == nullptr) return PyError::fetch();
    return type;
}

PyResult<PyRef> new_blocking_stream(PyObject* owner, std::unique_ptr<Work> work, Limits limits) {
    auto type = stream_type();
    if (!type) return std::move(type).error();
    auto* type_object = reinterpret_cast<PyTypeObject*>(*type);
    PyRef object = PyRef::steal(type_object->tp_alloc(type_object, 0));
    if (!object) return PyError::fetch();
    StreamObject& stream = *as_stream(object.get());
    stream.owner = PyRef::borrow(owner).release();
    std::construct_at(&stream.work, std::move(work));
    std::construct_at(&stream.limits, limits);
    std::construct_at(&stream.flight);
    stream.ended = false;
    stream.first = true;
    stream.reading = false;
    return object;
}

}  // namespace vessik::py
