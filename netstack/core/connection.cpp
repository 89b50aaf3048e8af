/*
 * Turns a failed dial or listen into one line of text: fixed words for the kind, then the cause's
 * own description if there is one. Overloading on the enum type picks the matching text_of().
 */
#include "netstack/core/connection.h"

namespace netstack {
namespace {

std::string_view text_of(ListenError::Kind kind) {
  switch (kind) {
    case ListenError::Kind::UnsupportedAddress: return "unsupported listen address";
    case ListenError::Kind::HasPeerId: return "cannot listen on an address with a peer id";
    case ListenError::Kind::AddressInUse: return "address in use";
    case ListenError::Kind::Socket: return "cannot open the listening socket";
  }
  // With no default label in the switch, a compiler can warn about a kind left out; this return
  // serves values outside the enumerators.
  return "cannot listen";
}

std::string_view text_of(DialFailure::Kind kind) {
  switch (kind) {
    case DialFailure::Kind::UnsupportedAddress: return "unsupported address";
    case DialFailure::Kind::PeerIdMismatch: return "peer id mismatch";
    case DialFailure::Kind::LocalPeer: return "refusing to dial the local peer";
    case DialFailure::Kind::NoRoute: return "no route to the address";
    case DialFailure::Kind::Refused: return "connection refused";
    case DialFailure::Kind::TimedOut: return "connection set-up timed out";
    case DialFailure::Kind::Socket: return "no socket to dial from";
    case DialFailure::Kind::Certificate: return "certificate refused";
    case DialFailure::Kind::Handshake: return "handshake failed";
  }
  return "dial failed";
}

}  // namespace

std::string describe(const DialFailure& failure) {
  std::string text(text_of(failure.kind));
  // Without a cause the kind's words stand alone, as in "connection refused", with no trailing
  // colon.
  if (failure.cause) text += ": " + rt::describe(*failure.cause);
  return text;
}

std::string describe(const ListenError& error) {
  std::string text(text_of(error.kind));
  if (error.cause) text += ": " + rt::describe(*error.cause);
  return text;
}

}  // namespace netstack
