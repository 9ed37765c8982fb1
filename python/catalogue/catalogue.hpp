// The command catalogue: every command of the server once, with its words on
// the wire and the method each face makes of it from its rows
// (specified_commands.hpp, managed_commands.hpp). The stubs, the method
// reference of the documentation and the simulator's check of the commands
// it knows are all checked against catalogue() (tests/catalogue).
#pragma once

#include "shared/errors.hpp"

#include <string_view>

#include "catalogue/managed_commands.hpp"
#include "catalogue/specified_commands.hpp"

namespace vessik::py {

struct CatalogueEntry {
    std::string_view wire;      // the command's first words ("" for an opening, which sends none)
    const char* specified;      // vessik_py.HdcClient's method, or null
    const char* managed;        // the method of vessik's Client or Device (and vessik.aio's)
    const char* owner;          // "Client" or "Device"
    const char* stream;         // its stream method, or null
    std::string_view doc;       // the managed method's docstring
};

namespace detail {

template <const auto& M>
constexpr CatalogueEntry entry(const char* specified, const char* owner, const char* stream = nullptr) {
    return {M.wire, specified, M.name, owner, stream, M.doc};
}

}  // namespace detail

inline constexpr CatalogueEntry CATALOGUE[] = {
    detail::entry<managed_rows::OPEN>(nullptr, "Client"),
    detail::entry<managed_rows::TARGETS>(specified_rows::LIST_TARGETS.name, "Client"),
    detail::entry<managed_rows::WAIT>(specified_rows::WAIT_FOR_DEVICE.name, "Client"),
    detail::entry<managed_rows::OPEN>(specified_rows::CONNECT_DEVICE.name, "Device"),
    detail::entry<managed_rows::SHELL>(specified_rows::SHELL.name, "Device", "stream_shell"),
    detail::entry<managed_rows::RUN>(nullptr, "Device"),
    detail::entry<managed_rows::HILOG>(specified_rows::HILOG.name, "Device", "stream_hilog"),
    detail::entry<managed_rows::PUSH>(specified_rows::FILE_SEND.name, "Device"),
    detail::entry<managed_rows::PULL>(specified_rows::FILE_RECV.name, "Device"),
    detail::entry<managed_rows::INSTALL>(specified_rows::INSTALL.name, "Device"),
    detail::entry<managed_rows::UNINSTALL>(specified_rows::UNINSTALL.name, "Device"),
    detail::entry<managed_rows::FORWARD>(specified_rows::FPORT.name, "Device"),
    detail::entry<managed_rows::REVERSE>(specified_rows::RPORT.name, "Device"),
    detail::entry<managed_rows::REMOVE_FORWARD>(specified_rows::FPORT_REMOVE.name, "Device"),
    detail::entry<managed_rows::FORWARDS>(nullptr, "Device"),
};

// The catalogue as a list of dicts (wire, specified, managed, owner, stream, doc).
PyResult<PyRef> catalogue_as_data();

}  // namespace vessik::py
