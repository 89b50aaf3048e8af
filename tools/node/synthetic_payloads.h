#pragma once
// The synthetic payloads p2p-node sends: a fixed pattern of the asked size behind a latency stamp.
// A sender offering more than its link carries makes far more of them than go out, so a block's
// pattern is written once and the block comes back for a later payload when every frame and buffer
// that held it has let go: making a payload from a returned block writes only its stamp.
#include <cstddef>
#include <memory>

#include "runtime/block_pool.h"
#include "runtime/bytes.h"

namespace p2p_node {

// Returned blocks kept for reuse, at most; beyond this a returned block is freed. Far above what the
// node holds at once (the outgoing channel, a batch, two streams' unsent bytes), so that a steady
// sender reuses every block, and a bound on what a burst of held frames leaves allocated afterwards.
inline constexpr size_t MAX_SPARE_PAYLOADS = 64;

// Payloads are made on one thread; blocks come back on any thread.
class SyntheticPayloads {
 public:
  // `size` is raised to LATENCY_STAMP_SIZE when smaller.
  explicit SyntheticPayloads(size_t size);

  // A payload of the set size: a latency stamp of now, then the pattern. A block is only written
  // again once no Bytes value shares it.
  rt::Bytes next();

  // The byte the pattern holds at `offset` (from LATENCY_STAMP_SIZE on).
  static uint8_t pattern_at(size_t offset) { return static_cast<uint8_t>(offset * 7); }

 private:
  size_t size_;
  // Blocks of size_ bytes, each written with the pattern when it was new. Payloads outlive their maker:
  // released after it, their blocks are freed.
  std::shared_ptr<rt::BlockPool> blocks_;
};

}  // namespace p2p_node
