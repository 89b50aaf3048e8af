#pragma once
// The channel that publishes the connect and disconnect notifications of admitted peers.
#include <optional>
#include <string>
#include <utility>

#include "p2p/peer_notification.h"
#include "runtime/broadcast.h"

namespace p2p::peer_state {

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
