#include "tools/node/synthetic_payloads.h"

#include <algorithm>

#include "tools/node/latency_stamp.h"

namespace p2p_node {

SyntheticPayloads::SyntheticPayloads(size_t size)
    : size_(std::max(size, LATENCY_STAMP_SIZE)), blocks_(rt::BlockPool::create(MAX_SPARE_PAYLOADS * size_, size_)) {}

rt::Bytes SyntheticPayloads::next() {
  rt::BlockPool::Block block = blocks_->take(size_);
  uint8_t* data = block.data.get();
  if (block.fresh) {
    for (size_t i = LATENCY_STAMP_SIZE; i < size_; ++i) data[i] = pattern_at(i);
  }
  write_latency_stamp({data, size_});
  return rt::Bytes::from_owner(std::move(block.data), data, size_);
}

}  // namespace p2p_node
