// Feeds arbitrary bytes to the frame decoder in arbitrary read sizes; every decoded frame must encode
// back to exactly the bytes it was read from.
#include <cstdint>
#include <cstring>
#include <span>

#include "p2p/src/data_link/frame.h"

using p2p::data_link::FrameCodec;
using p2p::data_link::LinkFrame;

namespace {

void check_round_trip(const LinkFrame& frame, std::span<const uint8_t> stream, size_t& consumed) {
  rt::BytesMut out(16);
  if (!FrameCodec::encode(frame, out)) __builtin_trap();
  if (out.size() > stream.size() - consumed) __builtin_trap();
  if (std::memcmp(out.data(), stream.data() + consumed, out.size()) != 0) __builtin_trap();
  consumed += out.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the read size, so splits inside prefixes and bodies are explored.
  const size_t read_size = 1 + data[0] % 32;
  const std::span<const uint8_t> stream(data + 1, size - 1);

  FrameCodec codec;
  rt::BytesMut in(16);
  size_t fed = 0;
  size_t consumed = 0;
  while (fed < stream.size()) {
    const size_t n = std::min(read_size, stream.size() - fed);
    in.append(stream.subspan(fed, n));
    fed += n;
    for (;;) {
      auto decoded = codec.decode(in);
      if (!decoded) return 0;
      if (!decoded->has_value()) break;
      check_round_trip(**decoded, stream, consumed);
    }
  }
  for (;;) {
    auto last = codec.decode_at_end(in);
    if (!last || !last->has_value()) break;
    check_round_trip(**last, stream, consumed);
  }
  return 0;
}
