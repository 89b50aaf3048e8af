#pragma once
// Unsigned LEB128 varints as multiformats and multistream-select use them (at most 9 bytes, minimal).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace netstack {

struct VarintRead {
  uint64_t value;
  size_t length;  // bytes consumed
};

enum class VarintStatus { Incomplete, Overlong };

// Reads one varint from the front of `bytes`. Incomplete: more bytes are needed; Overlong: more than
// nine bytes, or a non-minimal encoding.
inline std::optional<VarintRead> read_varint(std::span<const uint8_t> bytes, VarintStatus* failure = nullptr) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes.size() && i < 9; ++i) {
    value |= static_cast<uint64_t>(bytes[i] & 0x7f) << (7 * i);
    if ((bytes[i] & 0x80) == 0) {
      if (i > 0 && bytes[i] == 0) {
        if (failure) *failure = VarintStatus::Overlong;
        return std::nullopt;
      }
      return VarintRead{value, i + 1};
    }
  }
  if (failure) *failure = bytes.size() >= 9 ? VarintStatus::Overlong : VarintStatus::Incomplete;
  return std::nullopt;
}

inline void append_varint(std::vector<uint8_t>& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

}  // namespace netstack
