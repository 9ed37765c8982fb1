#include "vessik_native/guarded_type.hpp"

#include <array>
#include <memory>
#include <vector>

#include "vessik_native/arguments.hpp"
#include "vessik_native/call.hpp"
#include "vessik_native/call_lock.hpp"
#include "vessik_native/connection_type.hpp"
#include "vessik_native/typed_errors.hpp"

namespace vessik::py {

namespace {

struct GuardedObject {
    PyObject_HEAD
    PyRef connection;  // none before __init__ and once closed
    CallLock lock;
    PyRef lost;  // the exception _lose stored: every later call raises it
    bool device;
};

GuardedObject* as_guarded(PyObject* self) { return reinterpret_cast<GuardedObject*>(self); }

PyError closed(const GuardedObject& guarded) {
    return connection_lost(guarded.device ? "the device is closed" : "the client is closed");
}

// The stored exception, raised afresh: its traceback starts at this call.
PyError lost_error(const GuardedObject& guarded) {
    PyObject* error = guarded.lost.get();
    PyException_SetTraceback(error, Py_None);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
    return PyError::fetch();
}

// Closes the connection, with the lock held and no call running on it.
std::optional<PyError> drop_connection(GuardedObject& guarded) {
    if (!guarded.connection) return std::nullopt;
    PyRef done = PyRef::steal(PyObject_CallMethod(guarded.connection.get(), "close", nullptr));
    guarded.connection = PyRef();
    if (!done) return PyError::fetch();
    return std::nullopt;
}

PyResult<Deadline> deadline_of(PyObject* timeout) {
    if (timeout == Py_None) return Deadline();
    auto seconds = to_seconds(timeout);
    if (!seconds) return std::move(seconds).error();
    return deadline_in(*seconds);
}

// Runs `run(connection)` with the lock held and the connection open.
template <class Run>
PyResult<PyRef> guarded(PyObject* self, Deadline deadline, Run run) {
    GuardedObject& guarded = *as_guarded(self);
    if (guarded.lost) return lost_error(guarded);
    if (auto refused = guarded.lock.acquire(deadline)) return std::move(*refused);
    HeldLock held(guarded.lock);
    // A call that waited for the lock while the device was lost never runs.
    if (guarded.lost) {
        drop_connection(guarded);
        return lost_error(guarded);
    }
    if (!guarded.connection) return closed(guarded);
    auto result = run(guarded.connection.get());
    if (guarded.lost) drop_connection(guarded);
    return result;
}

// connection.<name>(*args): a Call.
PyResult<PyRef> call_on(PyObject* connection, PyObject* name, std::span<PyObject* const> args) {
    std::vector<PyObject*> with_self{connection};
    with_self.insert(with_self.end(), args.begin(), args.end());
    PyRef call = PyRef::steal(PyObject_VectorcallMethod(
        name, with_self.data(), with_self.size(), nullptr));
    if (!call) return PyError::fetch();
    return call;
}

// The call `build` prepares, run to its end on the connection under `deadline`.
template <class Build>
PyResult<PyRef> run_now(PyObject* self, Deadline deadline, Build build) {
    return guarded(self, deadline, [&](PyObject* connection) -> PyResult<PyRef> {
        Work work(link_of(connection), ResultForm::Nothing);
        if (auto wrong = build(work)) return std::move(*wrong);
        return run_to_end(work, deadline);
    });
}

PyError wrong_arguments(const char* method, const char* what) {
    return PyError::type_error(std::string(method) + "() takes " + what);
}

// _run(timeout, name, *args): connection.<name>(*args) run to its end under timeout.
PyResult<PyRef> run_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 2) return wrong_arguments("_run", "a timeout, a method name and its arguments");
    auto deadline = deadline_of(args[0]);
    if (!deadline) return std::move(deadline).error();
    return guarded(self, *deadline, [&](PyObject* connection) -> PyResult<PyRef> {
        auto call = call_on(connection, args[1], {args + 2, static_cast<std::size_t>(nargs - 2)});
        if (!call) return call;
        return run_call(call->get(), *deadline);
    });
}

// _acquire(timeout): takes the lock for a call that outlives this one (a stream).
PyResult<PyRef> acquire_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 1) return wrong_arguments("_acquire", "a timeout");
    auto deadline = deadline_of(args[0]);
    if (!deadline) return std::move(deadline).error();
    GuardedObject& guarded = *as_guarded(self);
    if (guarded.lost) return lost_error(guarded);
    if (auto refused = guarded.lock.acquire(*deadline)) return std::move(*refused);
    if (guarded.lost) {
        drop_connection(guarded);
        guarded.lock.release();
        return lost_error(guarded);
    }
    return PyRef::borrow(Py_None);
}

PyResult<PyRef> release_method(PyObject* self, PyObject* const*, Py_ssize_t nargs) {
    if (nargs != 0) return wrong_arguments("_release", "no arguments");
    GuardedObject& guarded = *as_guarded(self);
    // The stream that held the lock has ended: a device lost meanwhile is closed now.
    auto failed = guarded.lost ? drop_connection(guarded) : std::nullopt;
    guarded.lock.release();
    if (failed) return std::move(*failed);
    return PyRef::borrow(Py_None);
}

// _call(name, *args), with the lock held by _acquire: the Call connection.<name>(*args).
PyResult<PyRef> call_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1) return wrong_arguments("_call", "a method name and its arguments");
    GuardedObject& guarded = *as_guarded(self);
    if (guarded.lost) return lost_error(guarded);
    if (!guarded.connection) return closed(guarded);
    return call_on(guarded.connection.get(), args[0], {args + 1, static_cast<std::size_t>(nargs - 1)});
}

PyResult<PyRef> check_open_method(PyObject* self, PyObject* const*, Py_ssize_t nargs) {
    if (nargs != 0) return wrong_arguments("_check_open", "no arguments");
    if (as_guarded(self)->lost) return lost_error(*as_guarded(self));
    if (!as_guarded(self)->connection) return closed(*as_guarded(self));
    return PyRef::borrow(Py_None);
}

// _close(): closes the connection once the call running on it has ended.
PyResult<PyRef> close_method(PyObject* self, PyObject* const*, Py_ssize_t nargs) {
    if (nargs != 0) return wrong_arguments("_close", "no arguments");
    GuardedObject& guarded = *as_guarded(self);
    if (auto refused = guarded.lock.acquire(std::nullopt)) return std::move(*refused);
    HeldLock held(guarded.lock);
    if (auto failed = drop_connection(guarded)) return std::move(*failed);
    return PyRef::borrow(Py_None);
}

// _lose(error): every later call raises `error` before anything is sent, and
// so does each call waiting for the lock when its turn comes. The connection
// is closed now when no call runs on it, else when the running call ends.
PyResult<PyRef> lose_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 1 || !PyExceptionInstance_Check(args[0]))
        return wrong_arguments("_lose", "an exception instance");
    GuardedObject& guarded = *as_guarded(self);
    if (!guarded.lost) guarded.lost = PyRef::borrow(args[0]);
    // Only a free lock is taken: a held one is waited for by nobody here.
    if (guarded.lock.acquire(Clock::now())) return PyRef::borrow(Py_None);
    HeldLock held(guarded.lock);
    if (auto failed = drop_connection(guarded)) return std::move(*failed);
    return PyRef::borrow(Py_None);
}

constexpr std::array<const char*, 1> TARGETS_NAMES{"timeout"};
constexpr Parameters TARGETS{"targets", TARGETS_NAMES, 0};

PyResult<PyRef> targets_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<PyObject*, 1> bound{Py_None};
    const bool plain = nargs == 0 && kwnames == nullptr;
    if (auto wrong = plain ? std::nullopt : bind_arguments(TARGETS, args, nargs, kwnames, bound))
        return std::move(*wrong);
    auto deadline = deadline_of(bound[0]);
    if (!deadline) return std::move(deadline).error();
    return run_now(self, *deadline, [](Work& work) { return targets_work(work, {}); });
}

constexpr std::array<const char*, 2> SHELL_NAMES{"command", "timeout"};
constexpr Parameters SHELL{"shell", SHELL_NAMES, 1};

PyResult<PyRef> shell_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<PyObject*, 2> bound{nargs == 1 ? args[0] : nullptr, Py_None};
    const bool plain = nargs == 1 && kwnames == nullptr;
    if (auto wrong = plain ? std::nullopt : bind_arguments(SHELL, args, nargs, kwnames, bound))
        return std::move(*wrong);
    auto deadline = deadline_of(bound[1]);
    if (!deadline) return std::move(deadline).error();
    const std::array<PyObject*, 2> shell_args{bound[0], Py_False};
    return run_now(self, *deadline, [&](Work& work) { return shell_work(work, shell_args); });
}

template <PyResult<PyRef> (*Method)(PyObject*, PyObject* const*, Py_ssize_t)>
PyObject* positional(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return entry_point([&] { return Method(self, args, nargs); });
}

template <PyResult<PyRef> (*Method)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyObject* with_keywords(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry_point([&] { return Method(self, args, nargs, kwnames); });
}

// PyMethodDef stores every C function as PyCFunction; the flags tell CPython the real one.
template <class Function>
PyCFunction as_function(Function* function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef guarded_methods[] = {
    {"_run", as_function(positional<run_method>), METH_FASTCALL,
     "_run(timeout, name, *args): connection.<name>(*args) run to its end"},
    {"_acquire", as_function(positional<acquire_method>), METH_FASTCALL, "_acquire(timeout): takes the lock"},
    {"_release", as_function(positional<release_method>), METH_FASTCALL, "_release(): lets go of the lock"},
    {"_call", as_function(positional<call_method>), METH_FASTCALL,
     "_call(name, *args) -> Call, with the lock held"},
    {"_check_open", as_function(positional<check_open_method>), METH_FASTCALL, "_check_open(): raises once closed"},
    {"_close", as_function(positional<close_method>), METH_FASTCALL, "_close(): closes the connection"},
    {"_lose", as_function(positional<lose_method>), METH_FASTCALL,
     "_lose(error): every later call raises error; the connection is closed"},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef client_methods[] = {
    {"targets", as_function(with_keywords<targets_method>), METH_FASTCALL | METH_KEYWORDS,
     "targets($self, /, *, timeout=None)\n--\n\nThe serials of the devices online."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef device_methods[] = {
    {"shell", as_function(with_keywords<shell_method>), METH_FASTCALL | METH_KEYWORDS,
     "shell($self, /, command, *, timeout=None)\n--\n\nThe command line's output, once the server has said it ended."},
    {nullptr, nullptr, 0, nullptr},
};

// Makes the object without a connection: __init__ opens none yet, it only makes one.
PyObject* guarded_new(PyTypeObject* type, PyObject*, PyObject*) {
    return entry_point([&]() -> PyResult<PyRef> {
        PyRef object = PyRef::steal(type->tp_alloc(type, 0));
        if (!object) return PyError::fetch();
        GuardedObject& guarded = *as_guarded(object.get());
        std::construct_at(&guarded.connection);
        std::construct_at(&guarded.lock);
        std::construct_at(&guarded.lost);
        guarded.device = false;
        return object;
    });
}

// __init__(address, serial): a Connection to `address`, bound to `serial` when it is not None.
int guarded_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* address = nullptr;
    PyObject* serial = nullptr;
    if (kwargs != nullptr || !PyArg_UnpackTuple(args, "Guarded", 2, 2, &address, &serial)) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "Guarded() takes an address and a serial");
        return -1;
    }
    auto type = connection_type();
    PyObject* made = entry_point([&]() -> PyResult<PyRef> {
        if (!type) return std::move(type).error();
        PyRef connection = PyRef::steal(PyObject_CallFunctionObjArgs(*type, address, serial, nullptr));
        if (!connection) return PyError::fetch();
        as_guarded(self)->connection = std::move(connection);
        as_guarded(self)->device = serial != Py_None;
        return PyRef::borrow(Py_None);
    });
    if (made == nullptr) return -1;
    Py_DECREF(made);
    return 0;
}

void guarded_dealloc(PyObject* self) {
    without_unwinding([self] {
        GuardedObject& guarded = *as_guarded(self);
        std::destroy_at(&guarded.lost);
        std::destroy_at(&guarded.lock);
        std::destroy_at(&guarded.connection);
        PyTypeObject* type = Py_TYPE(self);
        type->tp_free(self);
        Py_DECREF(type);
    });
}

PyResult<PyObject*> make_type(PyType_Spec& type_spec, PyObject* base) {
    PyObject* type = base == nullptr ? PyType_FromSpec(&type_spec) : PyType_FromSpecWithBases(&type_spec, base);
    if (type == nullptr) return PyError::fetch();
    return type;
}

}  // namespace

PyResult<PyObject*> guarded_type() {
    static PyObject* type = nullptr;
    if (type != nullptr) return type;
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("Guarded(address, serial): a connection and the lock around its calls.")},
        {Py_tp_new, reinterpret_cast<void*>(guarded_new)},
        {Py_tp_init, reinterpret_cast<void*>(guarded_init)},
        {Py_tp_methods, guarded_methods},
        {Py_tp_dealloc, reinterpret_cast<void*>(guarded_dealloc)},
        {0, nullptr},
    };
    static PyType_Spec type_spec = {"vessik._core.Guarded", static_cast<int>(sizeof(GuardedObject)), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
    auto made = make_type(type_spec, nullptr);
    if (made) type = *made;
    return made;
}

namespace {

// A type deriving from Guarded with `methods` of its own.
PyResult<PyObject*> derived_type(PyObject*& type, PyType_Spec& type_spec) {
    if (type != nullptr) return type;
    auto base = guarded_type();
    if (!base) return base;
    auto made = make_type(type_spec, *base);
    if (made) type = *made;
    return made;
}

}  // namespace

PyResult<PyObject*> client_base_type() {
    static PyObject* type = nullptr;
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("The native half of vessik.Client.")},
        {Py_tp_methods, client_methods},
        {0, nullptr},
    };
    static PyType_Spec type_spec = {"vessik._core.ClientBase", static_cast<int>(sizeof(GuardedObject)), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
    return derived_type(type, type_spec);
}

PyResult<PyObject*> device_base_type() {
    static PyObject* type = nullptr;
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("The native half of vessik.Device.")},
        {Py_tp_methods, device_methods},
        {0, nullptr},
    };
    static PyType_Spec type_spec = {"vessik._core.DeviceBase", static_cast<int>(sizeof(GuardedObject)), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
    return derived_type(type, type_spec);
}

}  // namespace vessik::py
