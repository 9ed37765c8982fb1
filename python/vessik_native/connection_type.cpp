// The Connection type of vessik._core: one link (run time, client, address,
// device) whose methods each return a Call. Arguments are positional and
// already checked by the Python package; the conversions are vessik_py's.
#include "vessik_native/connection_type.hpp"

#include <memory>

#include "shared/conversions.hpp"
#include "vessik_native/call.hpp"
#include "vessik_native/typed_errors.hpp"

namespace vessik::py {

namespace {

struct ConnectionObject {
    PyObject_HEAD
    std::unique_ptr<Link> link;
};

ConnectionObject* as_connection(PyObject* self) { return reinterpret_cast<ConnectionObject*>(self); }

// Stores a command's text result where the call's result is made from.
Task<Status> store(Task<Result<std::string>> reply, std::string& value) {
    auto outcome = co_await std::move(reply);
    if (!outcome) co_return std::move(outcome).error();
    value = std::move(outcome).value();
    co_return success();
}

PyError wrong_arguments(const char* method) {
    return PyError::type_error(std::string(method) + "() got the wrong number of arguments");
}

template <class Operation>
Prepared call(Work& work, Operation operation) {
    return prepare(work, [operation](Work& w) { return on_link(w.link, operation(w)); });
}

Prepared open_call(Work& work, Args) {
    work.form = ResultForm::Nothing;
    return call(work, [](Work&) { return [](AsyncHdcClient&) { return Task<Status>::ready(success()); }; });
}

}  // namespace

Prepared targets_work(Work& work, Args) {
    work.form = ResultForm::Targets;
    return call(work, [](Work& w) { return [&w](AsyncHdcClient& c) { return c.list_targets(w.targets); }; });
}


// shell(command, stream): the output until the command's end, as one str or as a stream.
Prepared shell_work(Work& work, Args args) {
    auto command = to_text(args[0]);
    if (!command) return std::move(command).error();
    const int stream = PyObject_IsTrue(args[1]);
    if (stream < 0) return PyError::fetch();
    work.form = stream ? ResultForm::Stream : ResultForm::Text;
    work.first = *command;
    return call(work, [](Work& w) {
        return [&w](AsyncHdcClient& c) {
            return c.shell_to_end(w.first, w.form == ResultForm::Stream ? static_cast<TextSink&>(w.stream) : w.text);
        };
    });
}

namespace {

Prepared wait_call(Work& work, Args) {
    work.form = ResultForm::Value;
    return call(work, [](Work& w) {
        return [&w](AsyncHdcClient& c) { return store(c.wait_for_device(), w.value); };
    });
}

Prepared hilog_call(Work& work, Args args) {
    auto text = to_optional_text(args[0]);
    if (!text) return std::move(text).error();
    const int stream = PyObject_IsTrue(args[1]);
    if (stream < 0) return PyError::fetch();
    work.form = stream ? ResultForm::Stream : ResultForm::Text;
    if (*text) work.optional_text = std::string(**text);
    return call(work, [](Work& w) {
        return [&w](AsyncHdcClient& c) {
            return c.hilog(w.optional_text, w.form == ResultForm::Stream ? static_cast<TextSink&>(w.stream) : w.text);
        };
    });
}

// push and pull: two paths in command order, then compress, hold_timestamp, sync_mode, mode_sync.
template <bool Send>
Prepared transfer_call(Work& work, Args args) {
    work.form = ResultForm::Value;
    for (int i = 0; i < 2; ++i) {
        auto path = to_text(args[i]);
        if (!path) return std::move(path).error();
        (i == 0 ? work.first : work.second) = *path;
    }
    bool flags[4];
    for (int i = 0; i < 4; ++i) {
        auto flag = to_flag(args[2 + i]);
        if (!flag) return std::move(flag).error();
        flags[i] = *flag;
    }
    work.options = {.hold_timestamp = flags[1], .sync_mode = flags[2], .compress = flags[0], .mode_sync = flags[3]};
    return call(work, [](Work& w) {
        return [&w](AsyncHdcClient& c) {
            return store(Send ? c.file_send(w.first, w.second, w.options) : c.file_recv(w.first, w.second, w.options),
                         w.value);
        };
    });
}

Prepared install_call(Work& work, Args args) {
    auto packages = to_texts(args[0]);
    if (!packages) return std::move(packages).error();
    auto replace = to_flag(args[1]);
    if (!replace) return std::move(replace).error();
    auto shared = to_flag(args[2]);
    if (!shared) return std::move(shared).error();
    work.form = ResultForm::Value;
    work.packages = std::move(packages).value();
    work.first_flag = *replace;
    work.second_flag = *shared;
    return call(work, [](Work& w) {
        return [&w](AsyncHdcClient& c) { return store(c.install(w.packages, w.first_flag, w.second_flag), w.value); };
    });
}

Prepared uninstall_call(Work& work, Args args) {
    auto bundle = to_text(args[0]);
    if (!bundle) return std::move(bundle).error();
    auto keep_data = to_flag(args[1]);
    if (!keep_data) return std::move(keep_data).error();
    auto shared = to_flag(args[2]);
    if (!shared) return std::move(shared).error();
    work.form = ResultForm::Value;
    work.first = *bundle;
    work.first_flag = *keep_data;
    work.second_flag = *shared;
    return call(work, [](Work& w) {
        return [&w](AsyncHdcClient& c) { return store(c.uninstall(w.first, w.first_flag, w.second_flag), w.value); };
    });
}

PyResult<ForwardNode> to_node(PyObject* object) {
    auto text = to_text(object);
    if (!text) return std::move(text).error();
    auto node = ForwardNode::parse(*text);
    // Nothing was sent: a node that does not parse is the caller's argument.
    if (!node) return PyError::lazy([] { return PyExc_ValueError; }, node.error().message());
    return std::move(node).value();
}

// forward(local, remote) and reverse(remote, local): both nodes parsed, in command order, before anything runs.
template <bool Forward>
Prepared port_call(Work& work, Args args) {
    auto first = to_node(args[0]);
    if (!first) return std::move(first).error();
    auto second = to_node(args[1]);
    if (!second) return std::move(second).error();
    work.form = ResultForm::Value;
    work.first_node.emplace(std::move(first).value());
    work.second_node.emplace(std::move(second).value());
    return call(work, [](Work& w) {
        return [&w](AsyncHdcClient& c) {
            return store(Forward ? c.fport(*w.first_node, *w.second_node) : c.rport(*w.first_node, *w.second_node),
                         w.value);
        };
    });
}

Prepared remove_forward_call(Work& work, Args args) {
    auto task = to_text(args[0]);
    if (!task) return std::move(task).error();
    work.form = ResultForm::Removal;
    work.first = *task;
    return call(work, [](Work& w) {
        return [&w](AsyncHdcClient& c) { return store(c.fport_remove(w.first), w.value); };
    });
}

PyObject* close_connection(PyObject* self, PyObject* const*, Py_ssize_t nargs) {
    return entry_point([&]() -> PyResult<PyRef> {
        if (nargs != 0) return wrong_arguments("close");
        Link& link = *as_connection(self)->link;
        if (link.busy) return PyError::runtime_error("a call is running on this connection");
        link.client.reset();
        return PyRef::borrow(Py_None);
    });
}

// A method that returns a Call running the command `Build` prepares from its arguments.
template <Prepared (*Build)(Work&, Args), Py_ssize_t Count>
PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return entry_point([&]() -> PyResult<PyRef> {
        if (nargs != Count) return wrong_arguments("Connection method");
        auto work = std::make_unique<Work>(link_of(self), ResultForm::Nothing);
        if (auto wrong = Build(*work, Args(args, static_cast<std::size_t>(nargs)))) return std::move(*wrong);
        return new_call(self, std::move(work));
    });
}

// PyMethodDef stores every C function as PyCFunction; METH_FASTCALL tells CPython the real one.
PyCFunction fast(PyObject* (*function)(PyObject*, PyObject* const*, Py_ssize_t)) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef connection_methods[] = {
    {"open", fast(method<open_call, 0>), METH_FASTCALL, "open() -> Call"},
    {"targets", fast(method<targets_work, 0>), METH_FASTCALL, "targets() -> Call"},
    {"wait", fast(method<wait_call, 0>), METH_FASTCALL, "wait() -> Call"},
    {"shell", fast(method<shell_work, 2>), METH_FASTCALL, "shell(command, stream) -> Call"},
    {"hilog", fast(method<hilog_call, 2>), METH_FASTCALL, "hilog(args, stream) -> Call"},
    {"push", fast(method<transfer_call<true>, 6>), METH_FASTCALL,
     "push(local, remote, compress, hold_timestamp, sync_mode, mode_sync) -> Call"},
    {"pull", fast(method<transfer_call<false>, 6>), METH_FASTCALL,
     "pull(remote, local, compress, hold_timestamp, sync_mode, mode_sync) -> Call"},
    {"install", fast(method<install_call, 3>), METH_FASTCALL,
     "install(packages, replace, shared) -> Call"},
    {"uninstall", fast(method<uninstall_call, 3>), METH_FASTCALL,
     "uninstall(bundle, keep_data, shared) -> Call"},
    {"forward", fast(method<port_call<true>, 2>), METH_FASTCALL,
     "forward(local, remote) -> Call"},
    {"reverse", fast(method<port_call<false>, 2>), METH_FASTCALL,
     "reverse(remote, local) -> Call"},
    {"remove_forward", fast(method<remove_forward_call, 1>), METH_FASTCALL,
     "remove_forward(task) -> Call"},
    {"close", fast(close_connection), METH_FASTCALL, "close()"},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* connection_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return entry_point([&]() -> PyResult<PyRef> {
        PyObject* address = nullptr;
        PyObject* serial = nullptr;
        if (kwargs != nullptr || !PyArg_UnpackTuple(args, "Connection", 2, 2, &address, &serial))
            return wrong_arguments("Connection");
        auto address_text = to_text(address);
        if (!address_text) return std::move(address_text).error();
        auto serial_text = to_optional_text(serial);
        if (!serial_text) return std::move(serial_text).error();
        auto link = std::make_unique<Link>();
        link->address = *address_text;
        if (*serial_text) link->serial = std::string(**serial_text);
        PyRef object = PyRef::steal(type->tp_alloc(type, 0));
        if (!object) return PyError::fetch();
        std::construct_at(&as_connection(object.get())->link, std::move(link));
        return object;
    });
}

void connection_dealloc(PyObject* self) {
    without_unwinding([self] {
        // A Call holds its connection, so none is running here.
        std::destroy_at(&as_connection(self)->link);
        PyTypeObject* type = Py_TYPE(self);
        type->tp_free(self);
        Py_DECREF(type);
    });
}

}  // namespace

Link& link_of(PyObject* connection) { return *as_connection(connection)->link; }

PyResult<PyObject*> connection_type() {
    static PyObject* type = nullptr;
    if (type != nullptr) return type;
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("Connection(address, serial): one connection to the server, opened by its first call.")},
        {Py_tp_new, reinterpret_cast<void*>(connection_new)},
        {Py_tp_methods, connection_methods},
        {Py_tp_dealloc, reinterpret_cast<void*>(connection_dealloc)},
        {0, nullptr},
    };
    static PyType_Spec type_spec = {"vessik._core.Connection", static_cast<int>(sizeof(ConnectionObject)), 0,
                               Py_TPFLAGS_DEFAULT, slots};
    type = PyType_FromSpec(&type_spec);
    if (type == nullptr) return PyError::fetch();
    return type;
}

}  // namespace vessik::py
