// Reads arbitrary bytes as an access unit in every framing of both codecs, and as a configuration
// record; the sanitizers catch any read outside the input.
#include <cstdint>
#include <span>

#include "gst-plugin/src/p2psrc/key_frame.h"

using sorvane::NalFraming;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  for (auto codec : {p2p::VideoCodec::H264, p2p::VideoCodec::H265}) {
    const NalFraming framing = sorvane::nal_framing_of(p2p::VideoMeta{.codec = codec, .codec_data = rt::Bytes::copy_from(input)});
    if (framing.kind == NalFraming::Kind::LengthPrefixed && framing.length_size != 1 && framing.length_size != 2 &&
        framing.length_size != 4)
      __builtin_trap();
    (void)sorvane::is_key_frame(codec, framing, input);
    (void)sorvane::is_key_frame(codec, NalFraming{NalFraming::Kind::AnnexB}, input);
    for (uint8_t length_size : {1, 2, 4})
      (void)sorvane::is_key_frame(codec, NalFraming{NalFraming::Kind::LengthPrefixed, length_size}, input);
  }
  return 0;
}
