// The bases of vessik's Client and Device, blocking and asyncio: each owns a
// Channel (its run time and managed client, its turns, whether it is closed)
// and gets its methods from the catalogue.
#include "vessik_native/objects.hpp"

#include <memory>
#include <new>

#include "shared/object_lock.hpp"
#include "vessik_native/managed.hpp"
#include "client/panic.hpp"
#include "vessik_native/typed_errors.hpp"

namespace vessik::py {

PyResult<std::optional<Clock::duration>> silence_setting(PyObject* object);

namespace {

VesselObject* as_vessel(PyObject* self) { return reinterpret_cast<VesselObject*>(self); }

// tp_alloc gives zeroed memory on which no C++ constructor has run, so the channel pointer is
// built in place here and destroyed by hand in vessel_dealloc. It stays null until vessel_init
// succeeds.
PyObject* vessel_new(PyTypeObject* type, PyObject*, PyObject*) {
    return entry_point([&]() -> PyResult<PyRef> {
        PyRef object = PyRef::steal(type->tp_alloc(type, 0));
        if (!object) return PyError::fetch();
        std::construct_at(&as_vessel(object.get())->channel);
        return object;
    });
}

// __init__(address, serial, silence): nothing is opened; the caller opens.
int vessel_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* address = nullptr;
    PyObject* serial = nullptr;
    PyObject* silence = nullptr;
    // Keyword arguments are refused outright. PyArg_UnpackTuple sets its own TypeError for a wrong
    // count, so the message below is set only when keywords led here and no error is pending. The
    // three pointers are borrowed from args.
    if (kwargs != nullptr || !PyArg_UnpackTuple(args, "vessel", 3, 3, &address, &serial, &silence)) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "__init__() takes an address, a serial and a silence");
        return -1;
    }
    PyObject* done = entry_point([&]() -> PyResult<PyRef> {
        ObjectLock lock(self);
        VesselObject& vessel = *as_vessel(self);
        // A second __init__ would replace a channel that others may hold by reference through
        // channel_of. After a failed __init__ the pointer is still null, so it may be called
        // again.
        if (vessel.channel) return PyError::runtime_error("already initialised");
        auto address_text = to_text(address);
        if (!address_text) return std::move(address_text).error();
        auto serial_text = to_optional_text(serial);
        if (!serial_text) return std::move(serial_text).error();
        auto limit = silence_setting(silence);
        if (!limit) return std::move(limit).error();
        std::optional<std::string> device;
        if (*serial_text) device = std::string(**serial_text);
        auto owner = BlockingHdcClient::managed(*address_text, device);
        if (!owner) return typed_error(owner.error());
        // The channel is filled in while still local and stored last, so a failure at an earlier
        // step leaves the object uninitialised rather than half made.
        auto channel = std::make_unique<Channel>();
        channel->owner.emplace(std::move(owner).value());
        channel->silence = *limit;
        channel->device = device.has_value();
        // With the serial "ABC" the name is "ABC" and owner_name says "Device"; without a serial
        // the name is the address text and owner_name says "Client".
        channel->name = device ? *device : std::string(*address_text);
        vessel.channel = std::move(channel);
        return PyRef::borrow(Py_None);
    });
    // tp_init answers with 0 or -1, not an object, so the reference to None that marks success is
    // dropped here.
    if (done == nullptr) return -1;
    Py_DECREF(done);
    return 0;
}

void vessel_dealloc(PyObject* self) {
    without_unwinding([self] {
        // Every call and stream holds its object: none runs here.
        std::destroy_at(&as_vessel(self)->channel);
        // Types made by PyType_FromSpec are counted by their instances. The type is read before
        // the memory goes, and its reference is given up only after tp_free has been used.
        PyTypeObject* type = Py_TYPE(self);
        type->tp_free(self);
        Py_DECREF(type);
    });
}

// Null until make_type fills them at the first request. Callers get the same pointer without a new
// reference, so they must not release it.
PyObject* client_type = nullptr;
PyObject* device_type = nullptr;
PyObject* aio_client_type = nullptr;
PyObject* aio_device_type = nullptr;

// Subclasses count too, so Python classes derived from the asyncio bases are recognised.
bool is_aio(PyObject* self) {
    return PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(aio_client_type)) ||
           PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(aio_device_type));
}

// The empty PyRef means that no particular error was given, unlike in lose_method. On an object
// without a channel this does nothing and still returns None.
PyObject* close_method(PyObject* self, PyObject*) {
    return entry_point([&]() -> PyResult<PyRef> {
        ObjectLock lock(self);
        if (auto& channel = as_vessel(self)->channel) channel->close(PyRef(), !is_aio(self));
        return PyRef::borrow(Py_None);
    });
}

PyObject* lose_method(PyObject* self, PyObject* error) {
    return entry_point([&]() -> PyResult<PyRef> {
        // Only an instance passes: ValueError("gone") is accepted, the bare class ValueError
        // raises a TypeError.
        if (!PyExceptionInstance_Check(error)) return PyError::type_error("_lose() takes an exception");
        ObjectLock lock(self);
        if (auto& channel = as_vessel(self)->channel) channel->close(PyRef::borrow(error), !is_aio(self));
        return PyRef::borrow(Py_None);
    });
}

// Makes the type once and keeps it in the caller's static pointer. After a failure the pointer is
// still null, so the next request tries again. The slots and the spec may be locals because
// PyType_FromSpec reads them during the call, but the methods table must outlive the type, which
// goes on pointing into it.
PyResult<PyObject*> make_type(PyObject*& type, const char* name, const char* doc, PyMethodDef* methods) {
    if (type != nullptr) return type;
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(doc)},
        {Py_tp_new, reinterpret_cast<void*>(vessel_new)},
        {Py_tp_init, reinterpret_cast<void*>(vessel_init)},
        {Py_tp_methods, methods},
        {Py_tp_dealloc, reinterpret_cast<void*>(vessel_dealloc)},
        {0, nullptr},
    };
    // Py_TPFLAGS_BASETYPE is what lets Python classes derive from these types.
    PyType_Spec type_spec = {name, static_cast<int>(sizeof(VesselObject)), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                             slots};
    type = PyType_FromSpec(&type_spec);
    if (type == nullptr) return PyError::fetch();
    return type;
}

}  // namespace

// Returns a copy of the entry, so close_method can stay local to this file. The table it is put
// into must last as long as the type.
PyMethodDef close_definition() {
    return {"_close", close_method, METH_NOARGS,
            "_close(): ends every call waiting or running on the object at once, then closes its connection"};
}

PyMethodDef lose_definition() {
    return {"_lose", lose_method, METH_O, "_lose(error): closes the object; its calls raise `error` from now on"};
}

// Needs an object whose __init__ succeeded; close_method and lose_method test the pointer
// themselves instead. The reference is good only while the object lives.
Channel& channel_of(PyObject* self) {
    auto& channel = as_vessel(self)->channel;
    if (!channel) panic("a vessik object used before its __init__");
    return *channel;
}

std::string_view owner_name(PyObject* self) {
    const auto& channel = as_vessel(self)->channel;
    return channel && channel->device ? "Device" : "Client";
}

// The flag picks the method table: false for the blocking face, true for asyncio. The types share
// everything else but name and doc.
PyResult<PyObject*> client_base_type() {
    return make_type(client_type, "vessik._core.ClientBase", "The native half of vessik.Client.",
                     client_methods(false));
}

PyResult<PyObject*> device_base_type() {
    return make_type(device_type, "vessik._core.DeviceBase", "The native half of vessik.Device.",
                     device_methods(false));
}

PyResult<PyObject*> aio_client_base_type() {
    return make_type(aio_client_type, "vessik._core.AioClientBase", "The native half of vessik.aio.Client.",
                     client_methods(true));
}

PyResult<PyObject*> aio_device_base_type() {
    return make_type(aio_device_type, "vessik._core.AioDeviceBase", "The native half of vessik.aio.Device.",
                     device_methods(true));
}

}  // namespace vessik::py
