#include "runtime/block_pool.h"

#include <algorithm>
#include <iterator>

namespace rt {

std::shared_ptr<BlockPool> BlockPool::create(size_t max_spare_bytes, size_t min_pooled_size) {
  return std::shared_ptr<BlockPool>(new BlockPool(max_spare_bytes, min_pooled_size));
}

BlockPool::BlockPool(size_t max_spare_bytes, size_t min_pooled_size)
    : max_spare_bytes_(max_spare_bytes), min_pooled_size_(std::max<size_t>(min_pooled_size, 1)) {
  spares_.reserve(max_spare_bytes_ / min_pooled_size_);
}

BlockPool::Block BlockPool::take(size_t size) {
  if (size >= min_pooled_size_) {
    std::unique_lock lock(mutex_);
    // Of the closest fits, the block returned last: the most likely to be in the cache still.
    auto best = spares_.rend();
    for (auto it = spares_.rbegin(); it != spares_.rend(); ++it) {
      if (it->capacity < size || it->capacity > size + size / 4) continue;
      if (best == spares_.rend() || it->capacity < best->capacity) best = it;
    }
    if (best != spares_.rend()) {
      Spare spare = std::move(*best);
      spares_.erase(std::next(best).base());
      spare_bytes_ -= spare.capacity;
      lock.unlock();
      return share(std::move(spare.data), spare.capacity, false);
    }
  }
  const size_t capacity = std::max<size_t>(size, 1);
  return share(std::make_unique_for_overwrite<uint8_t[]>(capacity), capacity, true);
}

BlockPool::Block BlockPool::share(std::unique_ptr<uint8_t[]> data, size_t capacity, bool fresh) {
  if (capacity < min_pooled_size_) return Block{std::shared_ptr<uint8_t[]>(std::move(data)), capacity, fresh};
  std::weak_ptr<BlockPool> pool = weak_from_this();
  auto release = [pool = std::move(pool), capacity](uint8_t* block) {
    if (auto alive = pool.lock()) {
      alive->give_back(block, capacity);
    } else {
      delete[] block;
    }
  };
  return Block{std::shared_ptr<uint8_t[]>(data.release(), std::move(release)), capacity, fresh};
}

void BlockPool::give_back(uint8_t* data, size_t capacity) noexcept {
  std::unique_ptr<uint8_t[]> owned(data);
  if (capacity > max_spare_bytes_) return;
  for (;;) {
    std::unique_ptr<uint8_t[]> evicted;  // freed once the lock is released
    std::lock_guard lock(mutex_);
    if (spare_bytes_ + capacity <= max_spare_bytes_) {
      spares_.push_back(Spare{std::move(owned), capacity});
      spare_bytes_ += capacity;
      return;
    }
    evicted = std::move(spares_.front().data);
    spare_bytes_ -= spares_.front().capacity;
    spares_.erase(spares_.begin());
  }
}

size_t BlockPool::spare_bytes() const {
  std::lock_guard lock(mutex_);
  return spare_bytes_;
}

size_t BlockPool::spare_blocks() const {
  std::lock_guard lock(mutex_);
  return spares_.size();
}

}  // namespace rt
