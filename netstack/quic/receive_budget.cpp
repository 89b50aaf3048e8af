/*
 * Bounds the memory of unread data across the attached connections by resetting one stream at a
 * time, largest holder first. Connections report through add() and remove(), and enforce() relies
 * on a reset lowering held_ before it returns.
 */
#include "netstack/quic/receive_budget.h"

#include <algorithm>

#include "netstack/quic/quic_connection.h"
#include "runtime/log/logger.h"

namespace netstack::quic {

void ReceiveBudget::attach(QuicConnection* connection) { connections_.push_back(connection); }

void ReceiveBudget::detach(QuicConnection* connection) { std::erase(connections_, connection); }

void ReceiveBudget::enforce() {
  while (held_ > limit_) {
    QuicConnection* owner = nullptr;
    QuicConnection::ReceiveHolder largest;
    for (auto* connection : connections_) {
      const auto holder = connection->largest_receive_holder();
      // Strictly greater, so a tie goes to the connection attached first and holders of nothing
      // are passed over.
      if (holder.held > largest.held) {
        largest = holder;
        owner = connection;
      }
    }
    if (owner == nullptr) return;
    P2P_WARN("netstack::quic", "Node receive budget exceeded, resetting the stream holding the most",
             rt::log::field("cid", owner->id()), rt::log::field("stream", largest.stream_id),
             rt::log::field("stream_held", largest.held), rt::log::field("node_held", held_),
             rt::log::field("limit", limit_));
    ++streams_reset_;
    const size_t before = held_;
    owner->reset_receiving(largest.stream_id);
    // Without progress the loop could keep picking streams forever.
    if (held_ >= before) return;
  }
}

}  // namespace netstack::quic
