#include "runtime/bytes.h"

#include <algorithm>
#include <cstring>

namespace rt {

Bytes Bytes::copy_from(std::span<const uint8_t> bytes) {
  return adopt(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

Bytes Bytes::copy_from(std::string_view text) {
  return copy_from(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Bytes Bytes::adopt(std::vector<uint8_t>&& storage) {
  if (storage.empty()) return {};
  auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(storage));
  // Read before the call below, because owner is moved from there and argument evaluation order is
  // not fixed.
  const uint8_t* data = owner->data();
  size_t size = owner->size();
  return from_owner(std::move(owner), data, size);
}

Bytes Bytes::from_owner(std::shared_ptr<const void> owner, const uint8_t* data, size_t size) {
  Bytes bytes;
  // An empty view drops the owner, so it never keeps a block alive.
  if (size == 0) return bytes;
  bytes.owner_ = std::move(owner);
  bytes.data_ = data;
  bytes.size_ = size;
  return bytes;
}

Bytes Bytes::slice(size_t offset, size_t length) const {
  // Offset is clamped first so that size_ - offset cannot wrap: on 10 bytes, (50, 5) becomes (10,
  // 0).
  offset = std::min(offset, size_);
  length = std::min(length, size_ - offset);
  return from_owner(owner_, data_ + offset, length);
}

bool operator==(const Bytes& a, const Bytes& b) {
  return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
}

BytesMut::BytesMut(size_t capacity) : BytesMut(capacity, nullptr) {}

BytesMut::BytesMut(size_t capacity, std::shared_ptr<BlockPool> pool) : pool_(std::move(pool)) {
  BlockPool::Block block = new_block(std::max<size_t>(capacity, 1));
  block_ = std::move(block.data);
  capacity_ = block.capacity;
  default_capacity_ = std::max<size_t>(capacity, 1);
}

BlockPool::Block BytesMut::new_block(size_t capacity) const {
  if (pool_) return pool_->take(capacity);
  return BlockPool::Block{std::shared_ptr<uint8_t[]>(new uint8_t[capacity]), capacity};
}

std::span<uint8_t> BytesMut::spare(size_t at_least) {
  if (capacity_ - end_ < at_least) make_room(at_least);
  return {block_.get() + end_, capacity_ - end_};
}

void BytesMut::commit(size_t count) { end_ = std::min(end_ + count, capacity_); }

void BytesMut::append(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  auto room = spare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

Bytes BytesMut::split_to(size_t count) {
  count = std::min(count, size());
  // Copying block_ into the view raises its use count, which later stops make_room from reusing
  // the block.
  Bytes out = Bytes::from_owner(block_, block_.get() + start_, count);
  start_ += count;
  return out;
}

void BytesMut::advance(size_t count) { start_ += std::min(count, size()); }

void BytesMut::make_room(size_t needed) {
  size_t filled = size();
  // Sole owner: slide the remainder to the front and reuse the block when it is large enough.
  if (block_.use_count() == 1 && capacity_ >= filled + needed) {
    if (filled > 0) std::memmove(block_.get(), block_.get() + start_, filled);
    start_ = 0;
    end_ = filled;
    return;
  }
  BlockPool::Block block = new_block(std::max(default_capacity_, filled + needed));
  if (filled > 0) std::memcpy(block.data.get(), block_.get() + start_, filled);
  block_ = std::move(block.data);
  capacity_ = block.capacity;
  start_ = 0;
  end_ = filled;
}

}  // namespace rt
