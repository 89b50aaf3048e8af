// Strict decoding accepts only canonical text: whatever decodes must encode back to the same text.
#include <cstdlib>
#include <string_view>

#include "p2p/src/codec/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = p2p::decode_base64(text);
  if (!decoded) return 0;
  if (p2p::encode_base64(*decoded) != text) std::abort();
  return 0;
}
