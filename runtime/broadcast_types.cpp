/*
 * Turns the channel's result and error enums into English text and draws random start indexes. The
 * overloads returning a view hand out string literals, so their results stay valid for the whole
 * program. The one for receive errors builds a std::string, because a count of 3 has to read
 * "receiving skipped 3 items".
 */
#include "runtime/broadcast_types.h"

#include <random>

#include "runtime/broadcast.h"

namespace rt::broadcast {

std::string_view describe(WaitKind kind) {
  switch (kind) {
    case WaitKind::Item: return "Item";
    case WaitKind::Overflowed: return "Overflowed";
    case WaitKind::Closed: return "Closed";
    case WaitKind::TimedOut: return "TimedOut";
    case WaitKind::Cancelled: return "Cancelled";
  }
  // Reached only by a value outside the enumerators, as the switch covers every one.
  return "unknown";
}

std::string describe(const RecvError& error) {
  switch (error.kind) {
    case RecvErrorKind::Empty: return "receiving from an empty channel";
    case RecvErrorKind::Overflowed: return "receiving skipped " + std::to_string(error.missed) + " items";
    case RecvErrorKind::Closed: return "receiving from an empty and closed channel";
  }
  return "unknown receive error";
}

std::string_view describe(PublishFailure failure) {
  switch (failure) {
    case PublishFailure::Full: return "sending into a full channel";
    case PublishFailure::Closed: return "sending into a closed channel";
    case PublishFailure::Inactive: return "sending into a channel without active receivers";
    case PublishFailure::TimedOut: return "timed out waiting for an active receiver or room";
    case PublishFailure::Cancelled: return "cancelled while waiting for an active receiver or room";
  }
  return "unknown send error";
}

std::string_view describe(CreateError error) {
  switch (error) {
    case CreateError::ZeroCapacity: return "channel capacity must be at least 1";
  }
  return "unknown channel error";
}

namespace detail {

// Gives 0 to choices - 1, so choices must be at least 1. Each thread seeds its own engine on first
// use, so calls need no lock.
unsigned random_start(unsigned choices) {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return std::uniform_int_distribution<unsigned>(0, choices - 1)(engine);
}

}  // namespace detail
}  // namespace rt::broadcast
