#pragma once
// An established, authenticated connection to one peer, and the transport that makes them.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "netstack/core/congestion_gauge.h"
#include "netstack/core/stream.h"
#include "netstack/identity/peer_id.h"
#include "netstack/multiaddr/multiaddr.h"
#include "runtime/error.h"
#include "runtime/expected.h"

namespace netstack {

// The stack's number of one connection; unique within a process.
using ConnectionId = uint64_t;
using ListenerId = uint64_t;

enum class Role { Dialer, Listener };

struct ConnectedPoint {
  Role role;
  Multiaddr local_address;
  Multiaddr remote_address;  // the address dialled, or the send-back address of an inbound connection
};

// Why a connection ended.
struct CloseCause {
  enum class Kind { LocalClose, RemoteClose, IdleTimeout, HandshakeTimeout, TransportError } kind;
  uint64_t code = 0;        // QUIC application or transport error code, when there was one
  std::string description;  // readable text for logs
};

// Runs on the transport's worker thread only.
class Connection {
 public:
  virtual ~Connection() = default;

  virtual ConnectionId id() const = 0;
  virtual const PeerId& remote_peer() const = 0;
  virtual const ConnectedPoint& endpoint() const = 0;

  // Opens a new outbound bidirectional stream; waits while the peer's stream limit is reached.
  virtual asio::awaitable<rt::Expected<std::unique_ptr<Stream>, StreamError>> open_stream() = 0;
  // The next stream the peer opened; ConnectionClosed once the connection has ended.
  virtual asio::awaitable<rt::Expected<std::unique_ptr<Stream>, StreamError>> accept_stream() = 0;
  // Closes the connection (QUIC application close with `code`); open streams end with ConnectionClosed.
  virtual void close(uint64_t code = 0) = 0;
  // Completes once the connection has ended, with the cause; at once when it already has.
  virtual asio::awaitable<CloseCause> closed() = 0;
  virtual bool is_closed() const = 0;
  // The gauge the connection publishes its congestion state to, shared with readers on other
  // threads; null for a transport that has no congestion controller.
  virtual std::shared_ptr<const CongestionGauge> congestion() const { return nullptr; }
};

// What a listener reports, in the order things happen.
struct NewListenAddress { ListenerId listener; Multiaddr address; };
struct ListenAddressExpired { ListenerId listener; Multiaddr address; };
struct ListenerClosed { ListenerId listener; std::optional<std::string> error; };
// A handshake began; `upgrade` names it in the event that ends it.
struct IncomingConnection { ListenerId listener; uint64_t upgrade; Multiaddr local_address; Multiaddr send_back_address; };
struct IncomingEstablished { uint64_t upgrade; std::shared_ptr<Connection> connection; };
struct IncomingFailed { uint64_t upgrade; Multiaddr local_address; Multiaddr send_back_address; std::string error; };
using ListenerEvent = std::variant<NewListenAddress, ListenAddressExpired, ListenerClosed, IncomingConnection,
                                   IncomingEstablished, IncomingFailed>;

// Why one address of a dial failed: the kind, with the underlying cause where there is one.
struct DialFailure {
  enum class Kind {
    UnsupportedAddress,  // not an address this transport dials
    PeerIdMismatch,      // the address, the expected peer and the id the remote proved disagree
    LocalPeer,           // the address names this node
    NoRoute,             // no local address reaches the remote
    Refused,             // nothing listens at the address
    TimedOut,            // the set-up or the handshake took longer than allowed
    Socket,              // no socket to dial from; see `cause`
    Certificate,         // the remote's certificate was refused; `cause` says why
    Handshake,           // the connection or its handshake failed otherwise; see `cause`
  };
  Multiaddr address;
  Kind kind;
  std::optional<rt::Error> cause;
};
// The kind's text, then the cause chain: "certificate refused: certificate expired".
std::string describe(const DialFailure& failure);

// Why a transport does not listen on an address: the kind, with the underlying cause for Socket (the
// kind-plus-cause shape of errors is described at PeerIdError, netstack/identity/peer_id.h).
struct ListenError {
  enum class Kind {
    UnsupportedAddress,  // not an address this transport listens on
    HasPeerId,           // the address ends in /p2p/<id>, which names a remote peer
    AddressInUse,        // another listener has the port
    Socket,              // the socket could not be opened or bound; see `cause`
  } kind;
  std::optional<rt::Error> cause;
};
// The kind's text, then the cause chain: "cannot open the listening socket: bind: Address already in use".
std::string describe(const ListenError& error);

// Makes connections. Runs on its worker thread only; events are delivered there through the sink.
class Transport {
 public:
  virtual ~Transport() = default;

  // Receives every listener event.
  virtual void set_listener_events(std::function<void(ListenerEvent)> sink) = 0;
  // Starts listening on e.g. "/ip4/0.0.0.0/udp/0/quic-v1"; the bound addresses follow as NewListenAddress.
  virtual rt::Expected<ListenerId, ListenError> listen(const Multiaddr& address) = 0;
  virtual void remove_listener(ListenerId listener) = 0;
  // Dials one address (with or without a trailing /p2p/<id>). When `expected_peer` is set, or the
  // address names a peer, a remote that proves another id fails the dial.
  virtual asio::awaitable<rt::Expected<std::shared_ptr<Connection>, DialFailure>> dial(
      const Multiaddr& address, std::optional<PeerId> expected_peer) = 0;
};

}  // namespace netstack
