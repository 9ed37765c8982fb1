// The least a Python extension can do per list_targets round trip: one send,
// the wait, one recv, the line split and the list of str. It holds no client
// logic at all, so its time per call is the floor for any native module on
// the same socket. Two waits are measured: a blocking recv, and what a
// non-blocking socket needs (poll, then recv), which is what vessik_py's
// socket is.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

namespace {

struct Floor {
    PyObject_HEAD
    int fd;
    bool poll_first;
    unsigned char buf[64 * 1024];
};

int floor_init(PyObject* self, PyObject* args, PyObject*) {
    auto* floor = reinterpret_cast<Floor*>(self);
    int poll_first = 0;
    if (!PyArg_ParseTuple(args, "ip", &floor->fd, &poll_first)) return -1;
    floor->poll_first = poll_first != 0;
    const int flags = fcntl(floor->fd, F_GETFL);
    fcntl(floor->fd, F_SETFL, floor->poll_first ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
    return 0;
}

PyObject* list_targets(PyObject* self, PyObject*) {
    auto* floor = reinterpret_cast<Floor*>(self);
    static const char command[] = "\0\0\0\x0clist targets";
    if (send(floor->fd, command, sizeof command - 1, MSG_NOSIGNAL) != sizeof command - 1)
        return PyErr_SetFromErrno(PyExc_OSError);
    if (floor->poll_first) {
        pollfd p{floor->fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return PyErr_SetFromErrno(PyExc_OSError);
    }
    // The fake server's reply is one small packet: one recv brings all of it.
    const ssize_t n = recv(floor->fd, floor->buf, sizeof floor->buf, 0);
    if (n < 4) return PyErr_SetFromErrno(PyExc_OSError);
    const std::size_t length = (std::size_t{floor->buf[0]} << 24) | (std::size_t{floor->buf[1]} << 16) |
                               (std::size_t{floor->buf[2]} << 8) | floor->buf[3];
    if (static_cast<std::size_t>(n) != length + 4 || length < 2) {
        PyErr_SetString(PyExc_RuntimeError, "reply not in one recv");
        return nullptr;
    }
    // Skip the 2-byte command code; one str per non-empty line.
    const char* p = reinterpret_cast<const char*>(floor->buf) + 6;
    const char* end = reinterpret_cast<const char*>(floor->buf) + n;
    PyObject* list = PyList_New(0);
    while (list && p < end) {
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        const char* stop = lf ? lf : end;
        if (stop > p) {
            PyObject* id = PyUnicode_DecodeUTF8(p, stop - p, "strict");
            if (!id || PyList_Append(list, id) != 0) Py_CLEAR(list);
            Py_XDECREF(id);
        }
        p = lf ? lf + 1 : end;
    }
    return list;
}

PyMethodDef methods[] = {
    {"list_targets", list_targets, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_init, reinterpret_cast<void*>(floor_init)},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec floor_type = {"floor_module.Floor", sizeof(Floor), 0, Py_TPFLAGS_DEFAULT, slots};

PyModuleDef module = {PyModuleDef_HEAD_INIT, "floor_module", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_floor_module() {
    PyObject* m = PyModule_Create(&module);
    if (!m) return nullptr;
    PyObject* type = PyType_FromSpec(&floor_type);
    if (!type || PyModule_AddObject(m, "Floor", type) != 0) {
        Py_XDECREF(type);
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
