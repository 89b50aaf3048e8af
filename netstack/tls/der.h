#pragma once
// A strict reader for the few DER (X.690) structures the libp2p certificate check needs. Safe against any
// input: every length is checked against what is left, only definite minimal lengths are accepted.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace netstack::tls {

// DER tags used by certificates (universal class unless noted).
inline constexpr uint8_t DER_BOOLEAN = 0x01;
inline constexpr uint8_t DER_INTEGER = 0x02;
inline constexpr uint8_t DER_BIT_STRING = 0x03;
inline constexpr uint8_t DER_OCTET_STRING = 0x04;
inline constexpr uint8_t DER_SEQUENCE = 0x30;
inline constexpr uint8_t DER_CONTEXT0 = 0xa0;  // [0] constructed (certificate version)

// One element: its tag, its contents, and the whole encoding (tag and length included).
struct DerElement {
  uint8_t tag;
  std::span<const uint8_t> contents;
  std::span<const uint8_t> encoding;
};

// Reads consecutive elements from a byte range. Any thread; holds only a view of the bytes.
class DerReader {
 public:
  explicit DerReader(std::span<const uint8_t> bytes) : rest_(bytes) {}

  // The next element, or nullopt when the encoding is cut short, uses a multi-byte tag, an indefinite
  // or non-minimal length. Nothing is consumed on failure.
  std::optional<DerElement> next();
  // The next element only when its tag is `tag`.
  std::optional<DerElement> next(uint8_t tag);
  // The next element's tag, without consuming it.
  std::optional<uint8_t> peek_tag() const;
  bool empty() const { return rest_.empty(); }

 private:
  std::span<const uint8_t> rest_;
};

}  // namespace netstack::tls
