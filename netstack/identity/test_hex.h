/*
 * Turns hex text into bytes, throwing std::invalid_argument on an odd digit count or, for arrays,
 * on a wrong length.
 */
#pragma once
// Hex helpers for test vectors.
#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace netstack::test {

inline std::vector<uint8_t> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  std::vector<uint8_t> out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    // Base 16 takes digits of either case; stoi throws when it can read no digit from the pair.
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

template <size_t N>
std::array<uint8_t, N> array_from_hex(std::string_view hex) {
  auto bytes = from_hex(hex);
  if (bytes.size() != N) throw std::invalid_argument("hex vector has the wrong length");
  std::array<uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

}  // namespace netstack::test
