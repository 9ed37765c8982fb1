/*
 * Turns the managed rows, which are compile-time constants, into a Python list of dicts. The row
 * list's type is unpacked into one add_row call for each row, in catalogue order; the first that
 * fails stops the rest, and its pending Python exception is fetched as the returned error.
 */
#include "catalogue/catalogue.hpp"

namespace vessik::py {

namespace {

PyRef text_or_none(const char* text) { return text != nullptr ? new_str(text) : PyRef::borrow(Py_None); }

template <const auto& Row>
bool add_row(PyObject* list) {
    const Placing& placing = Row.placing;
    // The N format takes over the reference each release() gives up, so nothing here has to drop
    // those strings afterwards.
    PyRef row =
        PyRef::steal(Py_BuildValue("{s:N,s:N,s:N,s:s,s:N,s:N}", "wire", new_str(Row.wire).release(), "specified",
                                   text_or_none(placing.specified).release(), "managed", new_str(Row.name).release(),
                                   "owner", placing.owner == Owner::Client ? "Client" : "Device", "stream",
                                   text_or_none(placing.stream).release(), "doc", new_str(Row.doc).release()));
    // PyList_Append takes a reference of its own, so row still drops its own on return.
    return row && PyList_Append(list, row.get()) == 0;
}

template <const auto&... Rows>
bool add_rows(PyObject* list, RowList<Rows...>) {
    return (add_row<Rows>(list) && ...);
}

}  // namespace

PyResult<PyRef> catalogue_as_data() {
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list || !add_rows(list.get(), managed_rows::Catalogue{})) return PyError::fetch();
    return list;
}

}  // namespace vessik::py
