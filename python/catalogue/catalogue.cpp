#include "catalogue/catalogue.hpp"

namespace vessik::py {

namespace {

PyRef text_or_none(const char* text) { return text != nullptr ? new_str(text) : PyRef::borrow(Py_None); }

}  // namespace

PyResult<PyRef> catalogue_as_data() {
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return PyError::fetch();
    for (const CatalogueEntry& entry : CATALOGUE) {
        PyRef row = PyRef::steal(Py_BuildValue("{s:N,s:N,s:N,s:N,s:N,s:N}", "wire", new_str(entry.wire).release(),
                                               "specified", text_or_none(entry.specified).release(), "managed",
                                               text_or_none(entry.managed).release(), "owner",
                                               text_or_none(entry.owner).release(), "stream",
                                               text_or_none(entry.stream).release(), "doc",
                                               new_str(entry.doc).release()));
        if (!row || PyList_Append(list.get(), row.get()) < 0) return PyError::fetch();
    }
    return list;
}

}  // namespace vessik::py
