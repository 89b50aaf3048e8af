/*
 * Turns close causes, dial errors and swarm notifications into short text for logs. to_string()
 * visits the variant and builds its line from the helpers above it, so peers, endpoints and causes
 * read alike wherever they appear; a failed dial nests the text of its DialError, which in turn
 * nests one text per address. Nothing here keeps state. Doubled braces in the format strings print
 * as single ones.
 */
#include "netstack/swarm/events.h"

#include <fmt/format.h>

namespace netstack::swarm {
namespace {

std::string peer_text(const std::optional<PeerId>& peer) { return peer ? peer->to_base58() : std::string("None"); }

std::string endpoint_text(const ConnectedPoint& endpoint) {
  // A role other than Dialer prints as Listener.
  return fmt::format("{} {{ local: {}, remote: {} }}", endpoint.role == Role::Dialer ? "Dialer" : "Listener",
                     endpoint.local_address.to_string(), endpoint.remote_address.to_string());
}

std::string_view kind_name(CloseCause::Kind kind) {
  switch (kind) {
    case CloseCause::Kind::LocalClose: return "LocalClose";
    case CloseCause::Kind::RemoteClose: return "RemoteClose";
    case CloseCause::Kind::IdleTimeout: return "IdleTimeout";
    case CloseCause::Kind::HandshakeTimeout: return "HandshakeTimeout";
    case CloseCause::Kind::TransportError: return "TransportError";
  }
  // Reached only by a value outside the enumerators; with no default case, a compiler can warn
  // when a new kind is not handled.
  return "Unknown";
}

}  // namespace

// A LocalClose with code 0 and description "bye" gives "LocalClose(code 0: bye)".
std::string describe(const CloseCause& cause) {
  return fmt::format("{}(code {}: {})", kind_name(cause.kind), cause.code, cause.description);
}

std::string describe(const DialError& error) {
  // The failures list is read for Transport only; the other kinds have a fixed text.
  switch (error.kind) {
    case DialError::Kind::ConditionFalse: return "dial condition not met";
    case DialError::Kind::NoAddresses: return "no addresses to dial";
    case DialError::Kind::Denied: return "connection denied by a module";
    case DialError::Kind::Transport: {
      std::string text = "all addresses failed:";
      // Each entry brings its own leading space, so two failures give "all addresses failed: [A:
      // x] [B: y]". An empty list leaves just the prefix.
      for (const auto& failure : error.failures) {
        text += fmt::format(" [{}: {}]", failure.address.to_string(), describe(failure));
      }
      return text;
    }
  }
  return "unknown dial error";
}

std::string to_string(const FromSwarm& notification) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        // For each type if constexpr compiles just the matching branch, which is needed because
        // the structs have different fields.
        if constexpr (std::is_same_v<T, ConnectionEstablished>) {
          return fmt::format("ConnectionEstablished {{ peer: {}, connection: {}, endpoint: {}, other_established: {} }}",
                             e.peer.to_base58(), e.connection, endpoint_text(e.endpoint), e.other_established);
        } else if constexpr (std::is_same_v<T, ConnectionClosed>) {
          return fmt::format("ConnectionClosed {{ peer: {}, connection: {}, endpoint: {}, cause: {}, remaining: {} }}",
                             e.peer.to_base58(), e.connection, endpoint_text(e.endpoint), describe(e.cause),
                             e.remaining_established);
        } else if constexpr (std::is_same_v<T, IncomingConnection>) {
          return fmt::format("IncomingConnection {{ connection: {}, local: {}, send_back: {} }}", e.connection,
                             e.local_address.to_string(), e.send_back_address.to_string());
        } else if constexpr (std::is_same_v<T, IncomingConnectionError>) {
          return fmt::format("IncomingConnectionError {{ connection: {}, local: {}, send_back: {}, error: {} }}",
                             e.connection, e.local_address.to_string(), e.send_back_address.to_string(), e.error);
        } else if constexpr (std::is_same_v<T, OutgoingConnectionError>) {
          return fmt::format("OutgoingConnectionError {{ peer: {}, connection: {}, error: {} }}", peer_text(e.peer),
                             e.connection, describe(e.error));
        } else if constexpr (std::is_same_v<T, NewListenAddr>) {
          return fmt::format("NewListenAddr {{ listener: {}, address: {} }}", e.listener, e.address.to_string());
        } else if constexpr (std::is_same_v<T, ExpiredListenAddr>) {
          return fmt::format("ExpiredListenAddr {{ listener: {}, address: {} }}", e.listener, e.address.to_string());
        } else if constexpr (std::is_same_v<T, ListenerClosed>) {
          return fmt::format("ListenerClosed {{ listener: {}, error: {} }}", e.listener, e.error.value_or("None"));
        } else {
          // Dialing is the one type left. A new alternative in FromSwarm would land here and, if
          // it had a peer and a connection, be printed as Dialing without a compile error.
          return fmt::format("Dialing {{ peer: {}, connection: {} }}", peer_text(e.peer), e.connection);
        }
      },
      notification);
}

}  // namespace netstack::swarm
