#pragma once
// Connect and disconnect notifications of admitted peers, and the channel that publishes them.
#include <optional>
#include <string>
#include <utility>

#include "netstack/core/connection.h"
#include "runtime/broadcast.h"

namespace p2p::peer_state {

// One established connection as subscribers see it. Immutable value.
struct ConnectionInfo {
  netstack::PeerId peer_id;
  netstack::ConnectionId connection_id;
  std::string address;              // remote address: the dialled one, or the peer's as seen here
  std::optional<std::string> ipv4;  // dotted-decimal text of the address's first IPv4 component

  friend bool operator==(const ConnectionInfo&, const ConnectionInfo&) = default;
};

// A peer's first admitted connection came up (Connected, with that connection), or its last admitted
// connection closed (Disconnected, with that connection). Immutable value.
struct PeerNotification {
  enum class Kind { Connected, Disconnected };
  Kind kind;
  ConnectionInfo connection;

  // "Connected(peer_id: ..., connection_id: 3, address: ..., ipv4: ...)", for logs.
  std::string to_string() const;
  friend bool operator==(const PeerNotification&, const PeerNotification&) = default;
};

using NotificationSender = rt::broadcast::Sender<PeerNotification>;
using NotificationReceiver = rt::broadcast::Receiver<PeerNotification>;

// Offers `notification` without waiting; a refused one is dropped with an ERROR line that says why.
// A full channel in overflow mode discards its oldest notification instead, silently.
void publish(NotificationSender& sender, PeerNotification notification);

// The publishing side: the sending end and one active receiving end, which is never read and keeps
// the channel open and active. Holds the 32 most recent notifications when nobody reads. The ends
// lock for themselves; the object itself is used by one thread at a time.
class PeerNotify {
 public:
  static constexpr size_t CAPACITY = 32;

  PeerNotify();

  void publish(PeerNotification notification) { peer_state::publish(sender_, std::move(notification)); }
  // A new active receiving end that receives what is published from now on, on any thread.
  NotificationReceiver subscribe() const { return receiver_.new_receiver(); }

 private:
  PeerNotify(std::pair<NotificationSender, NotificationReceiver> ends);

  NotificationSender sender_;
  NotificationReceiver receiver_;
};

}  // namespace p2p::peer_state
