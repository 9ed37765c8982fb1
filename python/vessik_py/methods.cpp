// The twelve methods of HdcClient, made from the catalogue's specified rows
// (catalogue/specified_commands.hpp): everything about a method comes from
// its description.
#include "vessik_py/methods.hpp"

#include "catalogue/specified_commands.hpp"
#include "vessik_py/description.hpp"

namespace vessik::py {

PyMethodDef* hdc_client_methods() {
    using namespace specified_rows;
    static PyMethodDef methods[] = {
        Binding<LIST_TARGETS>::definition(), Binding<CONNECT_DEVICE>::definition(),
        Binding<SHELL>::definition(),        Binding<FILE_SEND>::definition(),
        Binding<FILE_RECV>::definition(),    Binding<FPORT>::definition(),
        Binding<RPORT>::definition(),        Binding<FPORT_REMOVE>::definition(),
        Binding<INSTALL>::definition(),      Binding<UNINSTALL>::definition(),
        Binding<HILOG>::definition(),        Binding<WAIT_FOR_DEVICE>::definition(),
        {nullptr, nullptr, 0, nullptr},
    };
    return methods;
}

}  // namespace vessik::py
