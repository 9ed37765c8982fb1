// vessik's native methods, made from the catalogue's managed rows: the same
// row gives the blocking method and the asyncio one (and both streams), on
// the object the row names.
#include <vector>

#include "catalogue/managed_commands.hpp"
#include "vessik_native/objects.hpp"

namespace vessik::py {

PyMethodDef close_definition();
PyMethodDef lose_definition();

namespace {

template <bool Aio, const auto& Row>
void add_row(std::vector<PyMethodDef>& methods, Owner owner) {
    if (Row.placing.owner != owner) return;
    methods.push_back(ManagedMethod<Row>::template definition<Aio>());
    if constexpr (Row.output == Output::Text)
        if (Row.placing.stream != nullptr)
            methods.push_back(ManagedMethod<Row>::template stream_definition<Aio>(Row.placing.stream));
}

template <bool Aio, const auto&... Rows>
std::vector<PyMethodDef> table(RowList<Rows...>, Owner owner) {
    std::vector<PyMethodDef> methods;
    (add_row<Aio, Rows>(methods, owner), ...);
    methods.push_back(close_definition());
    methods.push_back(lose_definition());
    methods.push_back({nullptr, nullptr, 0, nullptr});
    return methods;
}

// Made once and kept for the life of the process: the types point into them.
template <bool Aio, Owner O>
PyMethodDef* methods_of() {
    static std::vector<PyMethodDef> methods = table<Aio>(managed_rows::Catalogue{}, O);
    return methods.data();
}

}  // namespace

PyMethodDef* client_methods(bool aio) {
    return aio ? methods_of<true, Owner::Client>() : methods_of<false, Owner::Client>();
}

PyMethodDef* device_methods(bool aio) {
    return aio ? methods_of<true, Owner::Device>() : methods_of<false, Owner::Device>();
}

}  // namespace vessik::py
