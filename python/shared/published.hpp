// Published: an object the package hands the module once (an exception
// class, a logger, a result type), read by every thread without a lock.
// What it held before a new one is set stays alive until the process ends,
// like the module: a thread may still be using the old one.
#pragma once

#include "shared/py_ref.hpp"

#include <atomic>

namespace vessik::py {

class Published {
public:
    // Borrowed, and valid for as long as the process runs; null before set.
    PyObject* get() const noexcept { return object_.load(std::memory_order_acquire); }
    // The new object's reference is kept; the old one's is never dropped.
    void set(PyObject* object) noexcept {
        Py_XINCREF(object);
        object_.store(object, std::memory_order_release);
    }

private:
    std::atomic<PyObject*> object_{nullptr};
};

}  // namespace vessik::py
