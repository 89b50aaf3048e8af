#pragma once
// Builds a std::visit visitor out of lambdas.

namespace netstack::swarm::detail {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace netstack::swarm::detail
