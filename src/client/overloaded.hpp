// Overloaded: the lambdas of a std::visit gathered into one callable.
#pragma once

namespace vessik {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace vessik
