// TargetListSink: puts the device ids of a "list targets" reply straight into
// the list that list_targets returns, one str each.
#pragma once

#include "shared/py_ref.hpp"

#include "client/rules/target_commands.hpp"

namespace vessik::py {

class TargetListSink final : public TargetSink {
public:
    void add(std::string_view id) override;

    // The list; panics if the interpreter cannot make it.
    PyRef take();

private:
    // The list, made on first use.
    PyObject* list();

    PyRef list_;
};

}  // namespace vessik::py
