/*
 * Renders a peer notification as text and hands notifications to a broadcast channel without
 * waiting. PeerNotify creates that channel, switches it to overflow mode and keeps both ends. It
 * sends through the free publish function, which picks the log line for a refusal by its cause.
 */
#include "p2p/src/peer_state/peer_notify.h"

#include <fmt/format.h>

#include "runtime/log/logger.h"

namespace p2p::peer_state {

namespace {
constexpr const char* TARGET = "p2p::peer_state::peer_notify";
}  // namespace

std::string PeerNotification::to_string() const {
  return fmt::format("{}(peer_id: {}, connection_id: {}, address: {}, ipv4: {})",
                     kind == Kind::Connected ? "Connected" : "Disconnected", connection.peer_id.to_base58(),
                     connection.connection_id, connection.address, connection.ipv4.value_or("None"));
}

void publish(NotificationSender& sender, PeerNotification notification) {
  auto published = sender.try_publish(std::move(notification));
  if (published) return;
  switch (published.error().kind) {
    case rt::broadcast::PublishFailure::Closed: P2P_ERROR(TARGET, "Notification channel closed"); break;
    case rt::broadcast::PublishFailure::Full: P2P_ERROR(TARGET, "Notification channel full"); break;
    case rt::broadcast::PublishFailure::Inactive: P2P_ERROR(TARGET, "Notification channel receivers inactive"); break;
    // Only waiting publications time out or are cancelled.
    case rt::broadcast::PublishFailure::TimedOut:
    case rt::broadcast::PublishFailure::Cancelled: break;
  }
}

PeerNotify::PeerNotify() : PeerNotify(*rt::broadcast::channel<PeerNotification>(CAPACITY)) {
  // Without overflow mode the 33rd notification would be refused as full, since receiver_ is never
  // read.
  sender_.set_overflow(true);
}

// Takes the pair whole so that the public constructor can split one channel() result into both
// members.
PeerNotify::PeerNotify(std::pair<NotificationSender, NotificationReceiver> ends)
    : sender_(std::move(ends.first)), receiver_(std::move(ends.second)) {}

}  // namespace p2p::peer_state
