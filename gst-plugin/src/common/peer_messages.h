#pragma once
// Posts the node's peer notifications on the element's bus, so that an application can show who is
// connected.
#include <gst/gst.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>

#include "p2p/node_handle.h"
#include "runtime/cancellation_token.h"

namespace sorvane {

// Name of the element messages: fields "peer-id" (base58), "address" (multiaddress text), "ipv4"
// (dotted text, empty when the address has none) and "connected" (boolean).
inline constexpr const char* PEER_MESSAGE_NAME = "p2p-peer";

// Called on the forwarder's thread for each notification, after the count was updated and before the
// message is posted.
using PeerNotificationHook = std::function<void(const p2p::peer_state::PeerNotification&)>;

// A thread that turns every notification of one node into an element message of `element`, and
// counts the admitted peers. Created right after the node starts, destroyed (joined) before the node
// stops; `element` outlives it. The count may be read from any thread.
class PeerMessageForwarder {
 public:
  PeerMessageForwarder(GstElement* element, p2p::PeerNotifications notifications,
                       PeerNotificationHook hook = {});
  PeerMessageForwarder(const PeerMessageForwarder&) = delete;
  PeerMessageForwarder& operator=(const PeerMessageForwarder&) = delete;
  ~PeerMessageForwarder();

  size_t admitted_peers() const { return admitted_peers_.load(std::memory_order_relaxed); }

 private:
  void run(GstElement* element, p2p::PeerNotifications notifications);

  PeerNotificationHook hook_;
  std::atomic<size_t> admitted_peers_{0};
  rt::CancellationToken stop_;
  std::thread thread_;
};

// The element message of one notification (full ownership to the caller).
GstMessage* make_peer_message(GstElement* element, const p2p::peer_state::PeerNotification& notification);

}  // namespace sorvane
