#pragma once
// Results and errors of the broadcast channel (broadcast.h).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/expected.h"

namespace rt::broadcast {

// What one wait for the next item ended with. `Item` is the item itself; `TimedOut` and `Cancelled` come only from waits that carry a deadline or a
// cancellation (a cancellation token, or an asio cancellation slot for asynchronous waits).
enum class WaitKind { Item, Overflowed, Closed, TimedOut, Cancelled };

std::string_view describe(WaitKind kind);

template <class T>
struct WaitOutcome {
  WaitKind kind = WaitKind::Closed;
  std::optional<T> item;   // set exactly for Item
  uint64_t missed = 0;     // for Overflowed: how many items this receiver lost to overflow

  static WaitOutcome of_item(T item) { return {WaitKind::Item, std::move(item), 0}; }
  static WaitOutcome overflowed(uint64_t count) { return {WaitKind::Overflowed, std::nullopt, count}; }
  static WaitOutcome closed() { return {WaitKind::Closed, std::nullopt, 0}; }
  static WaitOutcome timed_out() { return {WaitKind::TimedOut, std::nullopt, 0}; }
  static WaitOutcome cancelled() { return {WaitKind::Cancelled, std::nullopt, 0}; }
};

// Why a receive that does not wait returned no item.
enum class RecvErrorKind { Empty, Overflowed, Closed };

struct RecvError {
  RecvErrorKind kind;
  uint64_t missed = 0;  // for Overflowed

  friend bool operator==(const RecvError&, const RecvError&) = default;
};

// "receiving from an empty channel", "receiving skipped N items",
// "receiving from an empty and closed channel".
std::string describe(const RecvError& error);

// Why an item was not published. Full, Inactive: only from publishing that does not wait.
enum class PublishFailure { Full, Closed, Inactive, TimedOut, Cancelled };

std::string_view describe(PublishFailure failure);

// A refused item comes back to the caller with the reason.
template <class T>
struct PublishError {
  PublishFailure kind;
  T item;
};

template <class T>
using PublishResult = Expected<void, PublishError<T>>;

enum class CreateError { ZeroCapacity };

std::string_view describe(CreateError error);

}  // namespace rt::broadcast
