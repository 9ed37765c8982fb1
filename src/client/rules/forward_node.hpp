// ForwardNode: one end of a port forward in text form ("tcp:8080", ...),
// parsed strictly and rendered canonically before it is sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "client/result.hpp"

namespace vessik {

class ForwardNode {
public:
    struct Tcp {
        std::uint16_t port;
        bool operator==(const Tcp&) const = default;
    };
    struct LocalFilesystem {
        std::string name;
        bool operator==(const LocalFilesystem&) const = default;
    };
    struct LocalReserved {
        std::string name;
        bool operator==(const LocalReserved&) const = default;
    };
    struct LocalAbstract {
        std::string name;
        bool operator==(const LocalAbstract&) const = default;
    };
    struct Dev {
        std::string name;
        bool operator==(const Dev&) const = default;
    };
    struct Jdwp {
        std::uint32_t pid;
        bool operator==(const Jdwp&) const = default;
    };
    struct Ark {
        std::uint32_t pid;
        std::uint32_t tid;
        std::string debugger;
        bool operator==(const Ark&) const = default;
    };
    using Variant = std::variant<Tcp, LocalFilesystem, LocalReserved, LocalAbstract, Dev, Jdwp, Ark>;

    static Result<ForwardNode> parse(std::string_view text);
    std::string to_text() const;

    const Variant& value() const noexcept { return value_; }
    bool operator==(const ForwardNode&) const = default;

private:
    explicit ForwardNode(Variant v) : value_(std::move(v)) {}
    Variant value_;
};

// The two nodes of an fport or rport, in command order.
struct ForwardNodes {
    ForwardNode first;
    ForwardNode second;
};

// Parses both nodes, the first first; the first failure is returned.
Result<ForwardNodes> parse_forward_nodes(std::string_view first, std::string_view second);

}  // namespace vessik
