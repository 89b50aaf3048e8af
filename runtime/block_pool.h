#pragma once
// Blocks kept for reuse. A reader that assembles large frames one after the other asks for blocks of
// the same few sizes again and again; freed, such blocks go back to the system, and every new one is
// mapped and faulted in page by page, which costs more than filling it. A maker of payloads that fills
// each block with the same bytes writes a returned block's bytes only once. A block taken from a pool
// comes back to it when its last share is released, on whatever thread that happens.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace rt {

class BlockPool : public std::enable_shared_from_this<BlockPool> {
 public:
  // Smaller blocks are not pooled unless the pool is told otherwise: the allocator keeps those itself.
  static constexpr size_t DEFAULT_MIN_POOLED_SIZE = 64 * 1024;

  struct Block {
    std::shared_ptr<uint8_t[]> data;
    size_t capacity = 0;
    // Newly allocated, its bytes unwritten; false for a returned block, which holds what its last
    // user wrote.
    bool fresh = true;
  };

  // Keeps at most `max_spare_bytes` in returned blocks of `min_pooled_size` bytes or more; the oldest
  // go first when it would hold more.
  static std::shared_ptr<BlockPool> create(size_t max_spare_bytes, size_t min_pooled_size = DEFAULT_MIN_POOLED_SIZE);

  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // A block of at least `size` bytes: a returned one that is at most a quarter larger (the closest fit,
  // of equal fits the one returned last), else a new one of `size` bytes. Blocks outlive the pool; released after it, they are freed.
  Block take(size_t size);

  size_t spare_bytes() const;
  size_t spare_blocks() const;

 private:
  struct Spare {
    std::unique_ptr<uint8_t[]> data;
    size_t capacity;
  };

  BlockPool(size_t max_spare_bytes, size_t min_pooled_size);
  Block share(std::unique_ptr<uint8_t[]> data, size_t capacity, bool fresh);
  // The release of a block's last share: never allocates, so it cannot fail on the thread that drops it.
  void give_back(uint8_t* data, size_t capacity) noexcept;

  const size_t max_spare_bytes_;
  const size_t min_pooled_size_;
  mutable std::mutex mutex_;
  // Oldest first. Reserved for as many blocks as the bound holds, so that a return never grows it.
  std::vector<Spare> spares_;
  size_t spare_bytes_ = 0;
};

}  // namespace rt
