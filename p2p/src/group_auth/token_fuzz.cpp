// Feeds arbitrary bytes to the signed-token reader. Whatever it accepts must write back to a text that
// reads as the same token.
#include <cstdint>
#include <span>

#include "p2p/src/group_auth/token_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace p2p::group_auth;
  const auto decoded = decode_signed_token(std::span(data, size));
  if (!decoded) return 0;
  const auto text = encode_signed_token(*decoded);
  if (!text) __builtin_trap();
  const auto again = decode_signed_token(std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
  if (!again || !(*again == *decoded)) __builtin_trap();
  return 0;
}
