// vessik's native methods, made from the catalogue's managed rows: the same
// row gives the blocking method and the asyncio one (and both streams).
#include "catalogue/managed_commands.hpp"
#include "vessik_native/objects.hpp"

namespace vessik::py {

PyMethodDef close_definition();
PyMethodDef lose_definition();

namespace {

using namespace managed_rows;

template <bool Aio>
PyMethodDef* client_table() {
    static PyMethodDef methods[] = {
        ManagedMethod<OPEN>::definition<Aio>(),
        ManagedMethod<TARGETS>::definition<Aio>(),
        ManagedMethod<WAIT>::definition<Aio>(),
        close_definition(),
        lose_definition(),
        {nullptr, nullptr, 0, nullptr},
    };
    return methods;
}

template <bool Aio>
PyMethodDef* device_table() {
    static PyMethodDef methods[] = {
        ManagedMethod<OPEN>::definition<Aio>(),
        ManagedMethod<SHELL>::definition<Aio>(),
        ManagedMethod<RUN>::definition<Aio>(),
        ManagedMethod<HILOG>::definition<Aio>(),
        ManagedMethod<SHELL>::stream_definition<Aio>("stream_shell"),
        ManagedMethod<HILOG>::stream_definition<Aio>("stream_hilog"),
        ManagedMethod<PUSH>::definition<Aio>(),
        ManagedMethod<PULL>::definition<Aio>(),
        ManagedMethod<INSTALL>::definition<Aio>(),
        ManagedMethod<UNINSTALL>::definition<Aio>(),
        ManagedMethod<FORWARD>::definition<Aio>(),
        ManagedMethod<REVERSE>::definition<Aio>(),
        ManagedMethod<REMOVE_FORWARD>::definition<Aio>(),
        ManagedMethod<FORWARDS>::definition<Aio>(),
        close_definition(),
        lose_definition(),
        {nullptr, nullptr, 0, nullptr},
    };
    return methods;
}

}  // namespace

PyMethodDef* client_methods(bool aio) { return aio ? client_table<true>() : client_table<false>(); }

PyMethodDef* device_methods(bool aio) { return aio ? device_table<true>() : device_table<false>(); }

}  // namespace vessik::py
