/*
 * Carries either a result or an error out of a function by value. A plain value converts to a
 * success, while an error must be wrapped with unexpected(), which selects the other constructor.
 * The general form keeps both in a variant and the void form keeps only an optional error. Callers
 * test has_value() before reading either side.
 */
#pragma once
// A value-or-error result, the subset of C++23 std::expected the project uses. Our own type, because
// the clang that builds the fuzz targets cannot compile libstdc++'s <expected>.
#include <cassert>
#include <type_traits>
#include <utility>
#include <optional>
#include <variant>

namespace rt {

// Marks a value as an error, so the two stay distinct even when T and E are the same type.
template <class E>
class Unexpected {
 public:
  explicit Unexpected(E error) : error_(std::move(error)) {}
  E& error() & { return error_; }
  E&& error() && { return std::move(error_); }
  const E& error() const& { return error_; }

 private:
  E error_;
};

template <class E>
Unexpected(E) -> Unexpected<E>;

// For an lvalue E deduces to a reference; decay_t strips it, so the error is stored as an object
// of its own and a string literal as a const char*.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(error));
}

template <class T, class E>
class Expected {
 public:
  using value_type = T;
  using error_type = E;

  Expected() requires std::is_default_constructible_v<T> : state_(std::in_place_index<0>) {}
  // The constraints leave Expected and Unexpected<E> arguments to the other constructors; without
  // them this template could win over the copy constructor for a non-const Expected.
  template <class U = T>
    requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::decay_t<U>, Expected>) &&
             (!std::is_same_v<std::decay_t<U>, Unexpected<E>>)
  Expected(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  // G may differ from E: a const char* error, for instance, can initialise a std::string.
  template <class G>
  Expected(Unexpected<G> error) : state_(std::in_place_index<1>, std::move(error).error()) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return checked_value(); }
  // The cast only lets the const overloads share one checked accessor; nothing is written through
  // it.
  const T& value() const& { return const_cast<Expected*>(this)->checked_value(); }
  T&& value() && { return std::move(checked_value()); }
  T& operator*() & { return checked_value(); }
  const T& operator*() const& { return const_cast<Expected*>(this)->checked_value(); }
  T&& operator*() && { return std::move(checked_value()); }
  T* operator->() { return &checked_value(); }
  const T* operator->() const { return &const_cast<Expected*>(this)->checked_value(); }

  E& error() & { return checked_error(); }
  const E& error() const& { return const_cast<Expected*>(this)->checked_error(); }
  E&& error() && { return std::move(checked_error()); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(state_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  // With asserts compiled out, std::get still throws std::bad_variant_access on the wrong
  // alternative.
  T& checked_value() {
    assert(has_value());
    return std::get<0>(state_);
  }
  E& checked_error() {
    assert(!has_value());
    return std::get<1>(state_);
  }

  // Accessed by index, 0 for the value and 1 for the error, because access by type fails to
  // compile when T equals E.
  std::variant<T, E> state_;
};

// A variant can't hold void, so success is the absence of an error and a default-constructed
// object, as from "return {}", is a success.
template <class E>
class Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  template <class G>
  Expected(Unexpected<G> error) : error_(std::in_place, std::move(error).error()) {}

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }
  void operator*() const { assert(has_value()); }

  // Precondition: has_value() is false, since an empty optional has nothing to refer to.
  E& error() & { return *error_; }
  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

}  // namespace rt
