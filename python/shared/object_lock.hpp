// ObjectLock: what the interpreter lock gave one object on a free-threaded
// CPython, and nothing on the others. While held, no other thread runs code
// under the same object's lock; like the interpreter lock it is let go
// whenever this thread gives the interpreter up (every wait for the network
// or for a turn does), and taken again after, so it is never held across a
// wait and two objects' locks cannot deadlock.
#pragma once

#include "shared/py_ref.hpp"

namespace vessik::py {

class ObjectLock {
public:
#ifdef Py_GIL_DISABLED
    explicit ObjectLock(PyObject* object) { PyCriticalSection_Begin(&section_, object); }
    ~ObjectLock() { PyCriticalSection_End(&section_); }
#else
    explicit ObjectLock(PyObject*) noexcept {}
#endif
    ObjectLock(const ObjectLock&) = delete;
    ObjectLock& operator=(const ObjectLock&) = delete;

private:
#ifdef Py_GIL_DISABLED
    PyCriticalSection section_;
#endif
};

}  // namespace vessik::py
