// The command catalogue: every command of the server once, as its managed
// row (managed_commands.hpp: its words on the wire, vessik's method, the
// specified face's method of the same command from specified_commands.hpp,
// its stream). The stubs, the method reference of the documentation and the
// simulator's check of the commands it knows are all checked against
// catalogue() (tests/catalogue).
#pragma once

#include "shared/errors.hpp"

#include "catalogue/managed_commands.hpp"

namespace vessik::py {

// The catalogue as a list of dicts (wire, specified, managed, owner, stream, doc).
PyResult<PyRef> catalogue_as_data();

}  // namespace vessik::py
