#pragma once
// The memory that unread stream data holds across every connection of one transport, and the
// node-wide bound on it.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace netstack::quic {

class QuicConnection;

// Runs on the transport's worker thread only.
class ReceiveBudget {
 public:
  explicit ReceiveBudget(size_t limit) : limit_(limit) {}

  size_t held() const { return held_; }
  size_t limit() const { return limit_; }
  // Streams reset because the node was over its limit.
  uint64_t streams_reset() const { return streams_reset_; }

  void add(size_t bytes) { held_ += bytes; }
  void remove(size_t bytes) { held_ -= bytes < held_ ? bytes : held_; }
  // A connection whose streams enforce() may reset; it leaves before it is destroyed.
  void attach(QuicConnection* connection);
  void detach(QuicConnection* connection);
  // While over the limit, resets the stream that holds the most of all attached connections.
  void enforce();

 private:
  size_t limit_;
  size_t held_ = 0;
  uint64_t streams_reset_ = 0;
  std::vector<QuicConnection*> connections_;
};

}  // namespace netstack::quic
