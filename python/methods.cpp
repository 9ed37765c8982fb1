// The twelve methods of HdcClient. Each one binds its arguments, claims the
// instance, converts the arguments, calls one operation of the blocking client
// and converts its result; the claim is dropped on every way out.
#include "methods.hpp"

#include <string_view>
#include <tuple>
#include <utility>

#include "binder.hpp"
#include "conversions.hpp"
#include "docstrings.hpp"
#include "errors.hpp"
#include "hdc_client_type.hpp"

namespace vessik::py {

namespace {

// Exclusive use of an instance for one call. A second call while one runs is
// refused, never queued.
class Claim {
public:
    static PyResult<Claim> take(PyObject* self) {
        PyRef instance = PyRef::borrow(self);
        Py_ssize_t free = 0;
        if (!as_hdc_client(self)->borrow_flag.compare_exchange_strong(free, -1))
            return PyError::runtime_error("Already borrowed");
        return Claim(std::move(instance));
    }

    Claim(Claim&&) noexcept = default;
    Claim& operator=(Claim&&) = delete;
    // Free the flag first, then drop the reference that kept the instance alive.
    ~Claim() {
        if (instance_) as_hdc_client(instance_.get())->borrow_flag.store(0);
    }

    BlockingHdcClient& client() { return as_hdc_client(instance_.get())->client; }

private:
    explicit Claim(PyRef instance) : instance_(std::move(instance)) {}

    PyRef instance_;
};

struct FastCall {
    PyObject* const* args;
    Py_ssize_t nargs;
    PyObject* kwnames;
};

template <class... Ts>
struct Call {
    Claim claim;
    std::tuple<Ts...> arguments;

    BlockingHdcClient& client() { return claim.client(); }
};

// Bind, claim, convert: everything a fast-call method does before its operation.
template <class... Ts>
PyResult<Call<Ts...>> prepare(PyObject* self, const Signature& signature, FastCall call,
                              PyResult<Ts> (*... convert)(PyObject*)) {
    auto bound = bind_fast_call(signature, call.args, call.nargs, call.kwnames);
    if (!bound) return std::move(bound).error();
    auto claim = Claim::take(self);
    if (!claim) return std::move(claim).error();
    auto converted = convert_arguments(*bound, signature, convert...);
    if (!converted) return std::move(converted).error();
    return Call<Ts...>{*std::move(claim), *std::move(converted)};
}

constexpr std::string_view CONNECT_DEVICE_PARAMETERS[] = {"device_id"};
constexpr std::string_view SHELL_PARAMETERS[] = {"command"};
constexpr std::string_view FILE_SEND_PARAMETERS[] = {"local_path", "remote_path", "compress",
                                                     "hold_timestamp", "sync_mode", "mode_sync"};
constexpr std::string_view FILE_RECV_PARAMETERS[] = {"remote_path", "local_path", "compress",
                                                     "hold_timestamp", "sync_mode", "mode_sync"};
constexpr std::string_view FPORT_PARAMETERS[] = {"local", "remote"};
constexpr std::string_view RPORT_PARAMETERS[] = {"remote", "local"};
constexpr std::string_view FPORT_REMOVE_PARAMETERS[] = {"task_str"};
constexpr std::string_view INSTALL_PARAMETERS[] = {"packages", "replace", "shared"};
constexpr std::string_view UNINSTALL_PARAMETERS[] = {"package", "keep_data", "shared"};
constexpr std::string_view HILOG_PARAMETERS[] = {"args"};

constexpr Signature CONNECT_DEVICE{"HdcClient.connect_device()", CONNECT_DEVICE_PARAMETERS, 1};
constexpr Signature SHELL{"HdcClient.shell()", SHELL_PARAMETERS, 1};
constexpr Signature FILE_SEND{"HdcClient.file_send()", FILE_SEND_PARAMETERS, 2};
constexpr Signature FILE_RECV{"HdcClient.file_recv()", FILE_RECV_PARAMETERS, 2};
constexpr Signature FPORT{"HdcClient.fport()", FPORT_PARAMETERS, 2};
constexpr Signature RPORT{"HdcClient.rport()", RPORT_PARAMETERS, 2};
constexpr Signature FPORT_REMOVE{"HdcClient.fport_remove()", FPORT_REMOVE_PARAMETERS, 1};
constexpr Signature INSTALL{"HdcClient.install()", INSTALL_PARAMETERS, 1};
constexpr Signature UNINSTALL{"HdcClient.uninstall()", UNINSTALL_PARAMETERS, 1};
constexpr Signature HILOG{"HdcClient.hilog()", HILOG_PARAMETERS, 1};

PyObject* list_targets(PyObject* self, PyObject*) {
    return entry_point([&]() -> PyResult<PyRef> {
        auto claim = Claim::take(self);
        if (!claim) return std::move(claim).error();
        TargetListSink ids;
        return to_python(claim->client().list_targets(ids), ids);
    });
}

PyObject* connect_device(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry_point([&]() -> PyResult<PyRef> {
        auto call = prepare(self, CONNECT_DEVICE, {args, nargs, kwnames}, to_text);
        if (!call) return std::move(call).error();
        auto& [device_id] = call->arguments;
        return to_python(call->client().connect_device(device_id));
    });
}

PyObject* shell(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry_point([&]() -> PyResult<PyRef> {
        auto call = prepare(self, SHELL, {args, nargs, kwnames}, to_text);
        if (!call) return std::move(call).error();
        auto& [command] = call->arguments;
        StrSink output;
        return to_python(call->client().shell(command, output), output);
    });
}

PyObject* file_send(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry_point([&]() -> PyResult<PyRef> {
        auto call = prepare(self, FILE_SEND, {args, nargs, kwnames}, to_text, to_text, to_flag, to_flag,
                            to_flag, to_flag);
        if (!call) return std::move(call).error();
        auto& [local_path, remote_path, compress, hold_timestamp, sync_mode, mode_sync] = call->arguments;
        return to_python(
            call->client().file_send(local_path, remote_path, compress, hold_timestamp, sync_mode, mode_sync));
    });
}

PyObject* file_recv(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry_point([&]() -> PyResult<PyRef> {
        auto call = prepare(self, FILE_RECV, {args, nargs, kwnames}, to_text, to_text, to_flag, to_flag,
                            to_flag, to_flag);
        if (!call) return std::move(call).error();
        auto& [remote_path, local_path, compress, hold_timestamp, sync_mode, mode_sync] = call->arguments;
        return to_python(
            call->client().file_recv(remote_path, local_path, compress, hold_timestamp, sync_mode, mode_sync));
    });
}

PyObject* fport(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry_point([&]() -> PyResult<PyRef> {
        auto call = prepare(self, FPORT, {args, nargs, kwnames}, to_text, to_text);
        if (!call) return std::move(call).error();
        auto& [local, remote] = call->arguments;
        return to_python(call->client().fport(local, remote));
    });
}

PyObject* rport(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry_point([&]() -> PyResult<PyRef> {
        auto call = prepare(self, RPORT, {args, nargs, kwnames}, to_text, to_text);
        if (!call) return std::move(call).error();
        auto& [remote, local] = call->arguments;
        return to_python(call->client().rport(remote, local));
    });
}

PyObject* fport_remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry_point([&]() -> PyResult<PyRef> {
        auto call = prepare(self, FPORT_REMOVE, {args, nargs, kwnames}, to_text);
        if (!call) return std::move(call).error();
        auto& [task_str] = call->arguments;
        return to_python(call->client().fport_remove(task_str));
    });
}

PyObject* install(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry_point([&]() -> PyResult<PyRef> {
        auto call = prepare(self, INSTALL, {args, nargs, kwnames}, to_texts, to_flag, to_flag);
        if (!call) return std::move(call).error();
        auto& [packages, replace, shared] = call->arguments;
        return to_python(call->client().install(packages, replace, shared));
    });
}

PyObject* uninstall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry_point([&]() -> PyResult<PyRef> {
        auto call = prepare(self, UNINSTALL, {args, nargs, kwnames}, to_text, to_flag, to_flag);
        if (!call) return std::move(call).error();
        auto& [package, keep_data, shared] = call->arguments;
        return to_python(call->client().uninstall(package, keep_data, shared));
    });
}

PyObject* hilog(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry_point([&]() -> PyResult<PyRef> {
        auto call = prepare(self, HILOG, {args, nargs, kwnames}, to_optional_text);
        if (!call) return std::move(call).error();
        auto& [hilog_args] = call->arguments;
        StrSink output;
        return to_python(call->client().hilog(hilog_args, output), output);
    });
}

PyObject* wait_for_device(PyObject* self, PyObject*) {
    return entry_point([&]() -> PyResult<PyRef> {
        auto claim = Claim::take(self);
        if (!claim) return std::move(claim).error();
        return to_python(claim->client().wait_for_device());
    });
}

using FastCallFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// PyMethodDef stores every kind of C function as PyCFunction; the flags tell
// CPython the real signature. Going through void (*)() keeps -Wcast-function-type quiet.
PyCFunction as_cfunction(FastCallFunction function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

constexpr int FAST_CALL = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef methods[] = {
    {"list_targets", list_targets, METH_NOARGS, LIST_TARGETS_DOC},
    {"connect_device", as_cfunction(connect_device), FAST_CALL, CONNECT_DEVICE_DOC},
    {"shell", as_cfunction(shell), FAST_CALL, SHELL_DOC},
    {"file_send", as_cfunction(file_send), FAST_CALL, FILE_SEND_DOC},
    {"file_recv", as_cfunction(file_recv), FAST_CALL, FILE_RECV_DOC},
    {"fport", as_cfunction(fport), FAST_CALL, FPORT_DOC},
    {"rport", as_cfunction(rport), FAST_CALL, RPORT_DOC},
    {"fport_remove", as_cfunction(fport_remove), FAST_CALL, FPORT_REMOVE_DOC},
    {"install", as_cfunction(install), FAST_CALL, INSTALL_DOC},
    {"uninstall", as_cfunction(uninstall), FAST_CALL, UNINSTALL_DOC},
    {"hilog", as_cfunction(hilog), FAST_CALL, HILOG_DOC},
    {"wait_for_device", wait_for_device, METH_NOARGS, WAIT_FOR_DEVICE_DOC},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* hdc_client_methods() { return methods; }

}  // namespace vessik::py
