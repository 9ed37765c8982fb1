// An expected-style result: a value or one HdcError, moved up unchanged.
#pragma once

#include <utility>
#include <variant>

#include "client/hdc_error.hpp"

namespace vessik {

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(HdcError error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    const T& value() const& { return std::get<0>(state_); }
    T& operator*() & { return value(); }
    T* operator->() { return &value(); }

    HdcError& error() & { return std::get<1>(state_); }
    HdcError&& error() && { return std::get<1>(std::move(state_)); }
    const HdcError& error() const& { return std::get<1>(state_); }

private:
    std::variant<T, HdcError> state_;
};

// Operations that yield nothing on success.
struct Unit {};
using Status = Result<Unit>;
inline Status success() { return Unit{}; }

}  // namespace vessik
