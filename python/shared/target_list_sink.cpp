#include "shared/target_list_sink.hpp"

#include "shared/conversions.hpp"
#include "shared/errors.hpp"

namespace vessik::py {

PyObject* TargetListSink::list() {
    if (!list_) {
        list_ = PyRef::steal(PyList_New(0));
        if (!list_) python_api_call_failed();
    }
    return list_.get();
}

void TargetListSink::add(std::string_view id) {
    PyRef str = new_str(id);
    if (PyList_Append(list(), str.get()) != 0) python_api_call_failed();
}

PyRef TargetListSink::take() {
    list();  // a reply without ids still gives a list
    return std::move(list_);
}

}  // namespace vessik::py
