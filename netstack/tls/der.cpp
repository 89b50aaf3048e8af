#include "netstack/tls/der.h"

namespace netstack::tls {

std::optional<DerElement> DerReader::next() {
  if (rest_.size() < 2) return std::nullopt;
  const uint8_t tag = rest_[0];
  if ((tag & 0x1f) == 0x1f) return std::nullopt;  // high tag numbers never occur in what we read
  size_t length = rest_[1];
  size_t header = 2;
  if (length & 0x80) {
    const size_t count = length & 0x7f;
    // 0x80 is the indefinite form (BER only); more than four length bytes is never a sane certificate.
    if (count == 0 || count > 4 || rest_.size() < 2 + count) return std::nullopt;
    if (rest_[2] == 0) return std::nullopt;  // leading zero: not minimal
    length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | rest_[2 + i];
    if (length < 0x80) return std::nullopt;  // would have fit the short form
    header += count;
  }
  if (rest_.size() - header < length) return std::nullopt;
  DerElement element{tag, rest_.subspan(header, length), rest_.first(header + length)};
  rest_ = rest_.subspan(header + length);
  return element;
}

std::optional<DerElement> DerReader::next(uint8_t tag) {
  auto tag_seen = peek_tag();
  if (!tag_seen || *tag_seen != tag) return std::nullopt;
  return next();
}

std::optional<uint8_t> DerReader::peek_tag() const {
  if (rest_.empty()) return std::nullopt;
  return rest_[0];
}

}  // namespace netstack::tls
