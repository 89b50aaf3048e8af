/*
 * Runs one thread per forwarder that waits for peer notifications, keeps the count of admitted
 * peers, calls the hook and posts a bus message. The thread ends when the stop token is cancelled
 * or the notification channel closes. The count is the only state shared with readers on other
 * threads.
 */
#include "gst-plugin/src/common/peer_messages.h"

#include <chrono>
#include <utility>

namespace sorvane {

using p2p::peer_state::PeerNotification;

// The thread starts inside the initialiser list and uses the hook, the count and the stop token at
// once. `thread_` must therefore stay the last member declared, so that the others are constructed
// before it.
PeerMessageForwarder::PeerMessageForwarder(GstElement* element,
                                           p2p::PeerNotifications notifications,
                                           PeerNotificationHook hook)
    : hook_(std::move(hook)),
      thread_([this, element, notifications = std::move(notifications)]() mutable {
        run(element, std::move(notifications));
      }) {}

PeerMessageForwarder::~PeerMessageForwarder() {
  // Cancelling first ends the wait in `run`; otherwise the join could block for as long as the
  // channel stays open.
  stop_.cancel();
  thread_.join();
}

void PeerMessageForwarder::run(GstElement* element, p2p::PeerNotifications notifications) {
  using Wait = rt::broadcast::WaitKind;
  for (;;) {
    auto outcome = notifications.recv_until(rt::CancellationToken::deadline_after(std::chrono::hours(24)), stop_);
    if (outcome.kind == Wait::Cancelled || outcome.kind == Wait::Closed) return;
    // Outcomes without an item, such as the deadline passing, just start another wait.
    if (outcome.kind != Wait::Item) continue;
    const PeerNotification& notification = *outcome.item;
    if (notification.kind == PeerNotification::Kind::Connected) {
      admitted_peers_.fetch_add(1, std::memory_order_relaxed);
    } else if (admitted_peers_.load(std::memory_order_relaxed) > 0) {
      // The check above keeps the unsigned count from wrapping below 0. Load and subtract may be
      // separate steps because only this thread changes the count.
      admitted_peers_.fetch_sub(1, std::memory_order_relaxed);
    }
    if (hook_) hook_(notification);
    gst_element_post_message(element, make_peer_message(element, notification));
  }
}

GstMessage* make_peer_message(GstElement* element, const PeerNotification& notification) {
  const auto& connection = notification.connection;
  // The structure copies the strings, so the temporaries behind `c_str()` need to last only for
  // this call. The message then takes ownership of the structure.
  GstStructure* structure = gst_structure_new(
      PEER_MESSAGE_NAME, "peer-id", G_TYPE_STRING, connection.peer_id.to_base58().c_str(), "address", G_TYPE_STRING,
      connection.address.c_str(), "ipv4", G_TYPE_STRING, connection.ipv4.value_or("").c_str(), "connected",
      G_TYPE_BOOLEAN, notification.kind == PeerNotification::Kind::Connected, nullptr);
  return gst_message_new_element(GST_OBJECT(element), structure);
}

}  // namespace sorvane
