/*
 * Lets a blocking wait end early for a close or a signal: note_main_thread records the main
 * thread's identifier, the constructor compares the calling thread with it, and interrupted gives
 * the verdict.
 */
#include "vessik_native/python_waits.hpp"

#include <atomic>

#include "client/time_limits.hpp"

namespace vessik::py {

namespace {

// Thread identifiers are nonzero, so until note_main_thread has run no thread passes for the main
// one.
std::atomic<unsigned long> main_thread_ident{0};

}  // namespace

PyResult<PyRef> note_main_thread() {
    PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
    if (!threading) return PyError::fetch();
    PyRef main = PyRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
    if (!main) return PyError::fetch();
    PyRef ident = PyRef::steal(PyObject_GetAttrString(main.get(), "ident"));
    if (!ident) return PyError::fetch();
    const unsigned long value = PyLong_AsUnsignedLong(ident.get());
    if (PyErr_Occurred()) return PyError::fetch();
    main_thread_ident.store(value);
    return PyRef::borrow(Py_None);
}

bool on_main_thread() noexcept { return PyThread_get_thread_ident() == main_thread_ident.load(); }

PythonWaits::PythonWaits(const std::atomic<bool>& closed) : main_thread_(on_main_thread()), closed_(&closed) {}

std::optional<std::chrono::milliseconds> PythonWaits::slice() const noexcept {
    // Signal handlers run on the main thread, and a close can come from any thread.
    return SIGNAL_CHECK_SLICE;
}

// A close is tested first and stores nothing, so an empty take_raised after a stop means a close,
// not a signal handler's exception.
bool PythonWaits::interrupted() {
    if (closed_->load(std::memory_order_acquire)) return true;
    if (!main_thread_ || PyErr_CheckSignals() == 0) return false;
    raised_.emplace(PyError::fetch());
    return true;
}

}  // namespace vessik::py
