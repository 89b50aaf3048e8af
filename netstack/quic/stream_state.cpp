#include "netstack/quic/stream_state.h"

#include <algorithm>

namespace netstack::quic {

void StreamState::append(rt::Bytes data) {
  unsent_bytes += data.size();
  unsent.push_back(std::move(data));
}

SendOffer StreamState::offer(std::span<ngtcp2_vec> vectors) const {
  SendOffer result;
  size_t skip = unsent_offset;
  for (const auto& piece : unsent) {
    if (result.vectors == vectors.size()) break;
    vectors[result.vectors].base = const_cast<uint8_t*>(piece.data()) + skip;
    vectors[result.vectors].len = piece.size() - skip;
    result.bytes += vectors[result.vectors].len;
    ++result.vectors;
    skip = 0;
  }
  result.fin = fin_requested && result.bytes == unsent_bytes;
  return result;
}

void StreamState::packetised(size_t bytes, const SendOffer& offer) {
  if (offer.fin && bytes == offer.bytes) fin_sent = true;
  unsent_bytes -= bytes;
  while (bytes > 0) {
    const size_t left_in_front = unsent.front().size() - unsent_offset;
    const size_t taken = std::min(left_in_front, bytes);
    unsent_offset += taken;
    bytes -= taken;
    if (unsent_offset == unsent.front().size()) {
      inflight.push_back(std::move(unsent.front()));
      unsent.pop_front();
      unsent_offset = 0;
    }
  }
}

void StreamState::acknowledged(uint64_t offset) {
  while (!inflight.empty() && inflight_start + inflight.front().size() <= offset) {
    inflight_start += inflight.front().size();
    inflight.pop_front();
  }
}

void StreamState::drop_unsent() {
  unsent.clear();
  unsent_offset = 0;
  unsent_bytes = 0;
}

size_t StreamState::drop_received() {
  size_t dropped = 0;
  for (const auto& piece : received) dropped += piece.size();
  received.clear();
  return dropped;
}

}  // namespace netstack::quic
