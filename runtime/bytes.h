#pragma once
// Shared immutable byte ranges and the growable buffer that produces them without copies.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/block_pool.h"

namespace rt {

// An immutable view of a reference-counted block: copying or slicing shares the block, never the bytes.
// Any thread; a Bytes value itself is not internally locked, the block it names never changes.
class Bytes {
 public:
  Bytes() = default;

  // One copy into a new block (for small control data and tests).
  static Bytes copy_from(std::span<const uint8_t> bytes);
  static Bytes copy_from(std::string_view text);
  // Takes the vector's storage as the block; no byte is copied.
  static Bytes adopt(std::vector<uint8_t>&& storage);
  // Views `size` bytes at `data` kept alive by `owner`.
  static Bytes from_owner(std::shared_ptr<const void> owner, const uint8_t* data, size_t size);

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> span() const { return {data_, size_}; }
  uint8_t operator[](size_t index) const { return data_[index]; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }

  // The `length` bytes from `offset`, sharing this block. Clamped to the range that exists.
  Bytes slice(size_t offset, size_t length) const;
  // How many Bytes values and buffers share this block (0 for an empty value).
  long share_count() const { return owner_.use_count(); }
  // The block keeper, for wrapping the range in another library's buffer that must keep it alive.
  const std::shared_ptr<const void>& owner() const { return owner_; }

  friend bool operator==(const Bytes& a, const Bytes& b);

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// A writable buffer that a reader fills and a decoder splits: split_to hands out the front bytes as
// Bytes that share the block. Bytes already handed out are never written again; when more room is
// needed and the block is shared, only the unsplit remainder moves to a new block.
// One thread at a time.
class BytesMut {
 public:
  explicit BytesMut(size_t capacity = 64 * 1024);
  // Takes its blocks, the first of `capacity` bytes included, from `pool` (none: new ones).
  BytesMut(size_t capacity, std::shared_ptr<BlockPool> pool);

  // Filled bytes that have not been split off yet.
  const uint8_t* data() const { return block_.get() + start_; }
  size_t size() const { return end_ - start_; }
  bool empty() const { return size() == 0; }
  std::span<const uint8_t> filled() const { return {data(), size()}; }
  // The bytes of the block this buffer still holds for itself: the filled bytes and the room after
  // them (the front that was handed out belongs to the Bytes made from it).
  size_t reserved() const { return capacity_ - start_; }

  // Room after the filled bytes; at least `at_least` bytes of it.
  std::span<uint8_t> spare(size_t at_least = 1);
  // Marks `count` bytes of spare() as filled.
  void commit(size_t count);
  // Copies `bytes` in after the filled bytes.
  void append(std::span<const uint8_t> bytes);
  // Hands out the first `count` filled bytes; they become immutable and shared.
  Bytes split_to(size_t count);
  // Drops the first `count` filled bytes.
  void advance(size_t count);

 private:
  void make_room(size_t needed);
  BlockPool::Block new_block(size_t capacity) const;

  std::shared_ptr<BlockPool> pool_;
  std::shared_ptr<uint8_t[]> block_;
  size_t capacity_ = 0;
  size_t start_ = 0;
  size_t end_ = 0;
  size_t default_capacity_ = 0;
};

}  // namespace rt
