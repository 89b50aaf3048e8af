#pragma once
// Builds a std::visit visitor out of lambdas.

namespace rt {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace rt
