#include "tools/node/synthetic_payloads.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "tools/node/latency_stamp.h"

namespace p2p_node {

struct SyntheticPayloads::Spares {
  std::mutex lock;
  std::vector<std::unique_ptr<uint8_t[]>> blocks;  // under lock; capacity MAX_SPARE_PAYLOADS from the start

  // The owner's release: never allocates, so it cannot fail on the thread that drops the last share.
  void give_back(uint8_t* block) noexcept {
    std::unique_ptr<uint8_t[]> owned(block);
    std::lock_guard guard(lock);
    if (blocks.size() < MAX_SPARE_PAYLOADS) blocks.push_back(std::move(owned));
  }
};

SyntheticPayloads::SyntheticPayloads(size_t size)
    : size_(std::max(size, LATENCY_STAMP_SIZE)), spares_(std::make_shared<Spares>()) {
  spares_->blocks.reserve(MAX_SPARE_PAYLOADS);
}

rt::Bytes SyntheticPayloads::next() {
  std::unique_ptr<uint8_t[]> block;
  {
    std::lock_guard guard(spares_->lock);
    if (!spares_->blocks.empty()) {
      block = std::move(spares_->blocks.back());
      spares_->blocks.pop_back();
    }
  }
  if (!block) {
    block = std::make_unique_for_overwrite<uint8_t[]>(size_);
    for (size_t i = LATENCY_STAMP_SIZE; i < size_; ++i) block[i] = pattern_at(i);
  }
  write_latency_stamp({block.get(), size_});
  const uint8_t* data = block.get();
  std::shared_ptr<const void> owner(block.release(), [spares = spares_](const void* released) {
    spares->give_back(static_cast<uint8_t*>(const_cast<void*>(released)));
  });
  return rt::Bytes::from_owner(std::move(owner), data, size_);
}

}  // namespace p2p_node
