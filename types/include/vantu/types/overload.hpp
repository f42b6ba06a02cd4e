#pragma once

// A visitor made of several callables, for std::visit over a variant:
//   std::visit(Overload{[](const A&) { ... }, [](const B&) { ... }}, value);

namespace vantu {

template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace vantu
