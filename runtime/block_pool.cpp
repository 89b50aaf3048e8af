#include "runtime/block_pool.h"

#include <algorithm>

namespace rt {

std::shared_ptr<BlockPool> BlockPool::create(size_t max_spare_bytes) {
  return std::shared_ptr<BlockPool>(new BlockPool(max_spare_bytes));
}

BlockPool::Block BlockPool::take(size_t size) {
  if (size >= MIN_POOLED_SIZE) {
    std::unique_lock lock(mutex_);
    auto best = spares_.end();
    for (auto it = spares_.begin(); it != spares_.end(); ++it) {
      if (it->capacity < size || it->capacity > size + size / 4) continue;
      if (best == spares_.end() || it->capacity < best->capacity) best = it;
    }
    if (best != spares_.end()) {
      Spare spare = std::move(*best);
      spares_.erase(best);
      spare_bytes_ -= spare.capacity;
      lock.unlock();
      return share(std::move(spare.data), spare.capacity);
    }
  }
  return share(std::make_unique_for_overwrite<uint8_t[]>(std::max<size_t>(size, 1)), std::max<size_t>(size, 1));
}

BlockPool::Block BlockPool::share(std::unique_ptr<uint8_t[]> data, size_t capacity) {
  if (capacity < MIN_POOLED_SIZE) return Block{std::shared_ptr<uint8_t[]>(std::move(data)), capacity};
  std::weak_ptr<BlockPool> pool = weak_from_this();
  auto release = [pool = std::move(pool), capacity](uint8_t* block) {
    if (auto alive = pool.lock()) {
      alive->give_back(block, capacity);
    } else {
      delete[] block;
    }
  };
  return Block{std::shared_ptr<uint8_t[]>(data.release(), std::move(release)), capacity};
}

void BlockPool::give_back(uint8_t* data, size_t capacity) {
  std::unique_ptr<uint8_t[]> owned(data);
  if (capacity > max_spare_bytes_) return;
  std::vector<Spare> evicted;  // freed outside the lock
  std::lock_guard lock(mutex_);
  while (spare_bytes_ + capacity > max_spare_bytes_) {
    spare_bytes_ -= spares_.front().capacity;
    evicted.push_back(std::move(spares_.front()));
    spares_.erase(spares_.begin());
  }
  spares_.push_back(Spare{std::move(owned), capacity});
  spare_bytes_ += capacity;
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
