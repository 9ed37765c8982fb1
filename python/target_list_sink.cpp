#include "target_list_sink.hpp"

#include "conversions.hpp"
#include "errors.hpp"

namespace vessik::py {

void TargetListSink::add(std::string_view id) {
    PyRef str = new_str(id);
    if (!list_) {
        list_ = PyRef::steal(PyList_New(0));
        if (!list_) python_api_call_failed();
    }
    if (PyList_Append(list_.get(), str.get()) != 0) python_api_call_failed();
}

PyRef TargetListSink::take() {
    if (!list_) {
        list_ = PyRef::steal(PyList_New(0));
        if (!list_) python_api_call_failed();
    }
    return std::move(list_);
}

}  // namespace vessik::py
