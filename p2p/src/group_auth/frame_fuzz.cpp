// Feeds arbitrary bytes to the group-auth frame reader in arbitrary piece sizes. A frame it accepts must
// be exactly the bytes it took and encode back to them; it never takes bytes after the frame. An
// accepted payload goes on to the token reader, as on a real stream.
#include <cstdint>
#include <cstring>
#include <span>

#include "p2p/src/group_auth/protocol.h"
#include "p2p/src/group_auth/token_text.h"

using p2p::group_auth::FrameReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size, so splits inside the prefix and the payload are explored.
  const size_t piece = 1 + data[0] % 16;
  const std::span<const uint8_t> stream(data + 1, size - 1);

  FrameReader reader;
  size_t taken = 0;
  for (size_t offset = 0; offset < stream.size() && !reader.done(); offset += piece) {
    const auto part = stream.subspan(offset, std::min(piece, stream.size() - offset));
    const size_t n = reader.feed(part);
    if (n > part.size()) __builtin_trap();
    if (n < part.size() && !reader.done()) __builtin_trap();
    taken += n;
  }
  reader.finish();
  if (!reader.done()) __builtin_trap();
  if (!reader.result()) return 0;

  const auto& payload = *reader.result();
  auto frame = p2p::group_auth::encode_frame(payload);
  if (!frame || frame->size() != taken) __builtin_trap();
  if (std::memcmp(frame->data(), stream.data(), taken) != 0) __builtin_trap();
  (void)p2p::group_auth::decode_signed_token(payload);
  return 0;
}
