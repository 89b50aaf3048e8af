#pragma once
// Large blocks kept for reuse. A reader that assembles large frames one after the other asks for
// blocks of the same few sizes again and again; freed, such blocks go back to the system, and every
// new one is mapped and faulted in page by page, which costs more than filling it. A block taken from
// a pool comes back to it when its last share is released, on whatever thread that happens.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace rt {

class BlockPool : public std::enable_shared_from_this<BlockPool> {
 public:
  // Smaller blocks are not pooled: the allocator keeps those itself.
  static constexpr size_t MIN_POOLED_SIZE = 64 * 1024;

  struct Block {
    std::shared_ptr<uint8_t[]> data;
    size_t capacity = 0;
  };

  // Keeps at most `max_spare_bytes` in returned blocks; the oldest go first when it would hold more.
  static std::shared_ptr<BlockPool> create(size_t max_spare_bytes);

  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // A block of at least `size` bytes: a returned one that is at most a quarter larger, else a new one
  // of `size` bytes. Blocks outlive the pool; released after it, they are freed.
  Block take(size_t size);

  size_t spare_bytes() const;
  size_t spare_blocks() const;

 private:
  struct Spare {
    std::unique_ptr<uint8_t[]> data;
    size_t capacity;
  };

  explicit BlockPool(size_t max_spare_bytes) : max_spare_bytes_(max_spare_bytes) {}
  Block share(std::unique_ptr<uint8_t[]> data, size_t capacity);
  void give_back(uint8_t* data, size_t capacity);

  const size_t max_spare_bytes_;
  mutable std::mutex mutex_;
  std::vector<Spare> spares_;  // oldest first
  size_t spare_bytes_ = 0;
};

}  // namespace rt
