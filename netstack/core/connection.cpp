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
  return "cannot listen";
}

}  // namespace

std::string describe(const ListenError& error) {
  std::string text(text_of(error.kind));
  if (error.cause) text += ": " + rt::describe(*error.cause);
  return text;
}

}  // namespace netstack
