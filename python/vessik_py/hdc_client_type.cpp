// The HdcClient type object, and the two slots that build and tear down the
// instance layout: __new__ and deallocation.
#include "vessik_py/hdc_client_type.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "vessik_py/description.hpp"
#include "vessik_py/methods.hpp"

namespace vessik::py {

namespace {

// The constructor, described like the methods: the class docstring carries its signature.
constexpr auto NEW = describe("__new__", parameters(text("addr")), "Python wrapper for HDC client", "",
                              [](std::string_view addr) { return BlockingHdcClient::create(addr); });

PyResult<PyRef> into_instance(PyTypeObject* type, BlockingHdcClient client) {
    allocfunc alloc = type->tp_alloc != nullptr ? type->tp_alloc : PyType_GenericAlloc;
    PyRef instance = PyRef::steal(alloc(type, 0));
    // Returning drops the client, which closes its connection.
    if (!instance) return PyError::fetch();
    HdcClientObject* object = as_hdc_client(instance.get());
    std::construct_at(&object->client, std::move(client));
    std::construct_at(&object->borrow_flag, 0);
    return instance;
}

PyObject* hdc_client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return entry_point([&]() -> PyResult<PyRef> {
        auto bound = bind_tuple_and_dict(Binding<NEW>::signature(), args, kwargs);
        if (!bound) return std::move(bound).error();
        auto converted = Binding<NEW>::convert_arguments(*bound);
        if (!converted) return std::move(converted).error();
        auto client = std::apply(NEW.call, *converted);
        if (!client) return PyError::from_hdc(client.error());
        return into_instance(type, std::move(client).value());
    });
}

void hdc_client_dealloc(PyObject* self) {
    without_unwinding([self] {
        HdcClientObject* object = as_hdc_client(self);
        // Shuts the client's run time down, then closes its connection.
        std::destroy_at(&object->client);
        std::destroy_at(&object->borrow_flag);
        PyTypeObject* type = Py_TYPE(self);
        {
            // tp_free may release the last other reference to a heap type.
            PyRef keep_type = PyRef::borrow(reinterpret_cast<PyObject*>(type));
            type->tp_free(self);
        }
        // Every instance of a heap type holds a reference to it, taken at allocation.
        Py_DECREF(type);
    });
}

}  // namespace

PyResult<PyObject*> hdc_client_type() {
    // Made once, during the first import, and kept until the process ends.
    static PyObject* type = nullptr;
    if (type != nullptr) return type;

    static PyType_Slot slots[] = {
        // "HdcClient(addr)\n--\n\n...": CPython splits off __text_signature__ itself.
        {Py_tp_doc, const_cast<char*>(Binding<NEW>::docstring("HdcClient", ""))},
        {Py_tp_new, reinterpret_cast<void*>(hdc_client_new)},
        {Py_tp_methods, hdc_client_methods()},
        {Py_tp_base, &PyBaseObject_Type},
        {Py_tp_dealloc, reinterpret_cast<void*>(hdc_client_dealloc)},
        {0, nullptr},
    };
    static PyType_Spec type_spec = {
        "builtins.HdcClient", static_cast<int>(sizeof(HdcClientObject)), 0, Py_TPFLAGS_DEFAULT, slots,
    };
    type = PyType_FromSpec(&type_spec);
    if (type == nullptr) return PyError::fetch();
    return type;
}

}  // namespace vessik::py
