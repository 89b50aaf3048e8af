/*
 * Answers in two steps whether decoding can start at an access unit: nal_framing_of derives a
 * framing from the codec data, and is_key_frame scans the bytes with the scanner for that framing.
 * Both scanners pass the first header byte of a unit to is_key_unit, which alone knows the type
 * fields of the codecs. No state is kept between calls.
 */
#include "gst-plugin/src/p2psrc/key_frame.h"

#include <cstddef>

namespace sorvane {
namespace {

constexpr uint8_t H264_IDR = 5;
constexpr uint8_t H265_FIRST_IRAP = 16;
constexpr uint8_t H265_LAST_IRAP = 21;

// Where the last byte of each record's lengthSizeMinusOne lies (its low two bits).
constexpr size_t AVCC_LENGTH_SIZE_BYTE = 4;
constexpr size_t HVCC_LENGTH_SIZE_BYTE = 21;

bool is_key_unit(p2p::VideoCodec codec, uint8_t header) {
  switch (codec) {
    case p2p::VideoCodec::H264: return (header & 0x1f) == H264_IDR;
    case p2p::VideoCodec::H265: {
      // The type sits in bits 1 to 6: header 0x26 gives 0x13, which is 19 and within 16 to 21.
      const uint8_t type = (header >> 1) & 0x3f;
      return type >= H265_FIRST_IRAP && type <= H265_LAST_IRAP;
    }
  }
  return false;
}

bool annex_b_has_key_unit(p2p::VideoCodec codec, std::span<const uint8_t> data) {
  for (size_t i = 0; i + 3 < data.size(); ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    if (is_key_unit(codec, data[i + 3])) return true;
    // With the loop's own step this resumes at the header byte, past the start code.
    i += 2;
  }
  return false;
}

bool length_prefixed_has_key_unit(p2p::VideoCodec codec, size_t length_size, std::span<const uint8_t> data) {
  size_t position = 0;
  // position never exceeds data.size(), so the subtraction cannot wrap; the length check below
  // keeps it so.
  while (data.size() - position >= length_size) {
    size_t length = 0;
    for (size_t i = 0; i < length_size; ++i) length = (length << 8) | data[position + i];
    position += length_size;
    if (length > data.size() - position) return false;
    if (length > 0 && is_key_unit(codec, data[position])) return true;
    position += length;
  }
  return false;
}

}  // namespace

NalFraming nal_framing_of(const p2p::VideoMeta& meta) {
  const rt::Bytes& record = meta.codec_data;
  if (record.empty()) return NalFraming{NalFraming::Kind::AnnexB};
  const size_t at = meta.codec == p2p::VideoCodec::H265 ? HVCC_LENGTH_SIZE_BYTE : AVCC_LENGTH_SIZE_BYTE;
  NalFraming framing{NalFraming::Kind::LengthPrefixed, 4};
  // Version 1 is the only configuration record there is.
  if (record.size() <= at || record.data()[0] != 1) return framing;
  const uint8_t size = (record.data()[at] & 0x03) + 1;
  if (size != 3) framing.length_size = size;
  return framing;
}

bool is_key_frame(p2p::VideoCodec codec, NalFraming framing, std::span<const uint8_t> access_unit) {
  if (framing.kind == NalFraming::Kind::AnnexB) return annex_b_has_key_unit(codec, access_unit);
  // A zero length size would never advance position, and the scan would not end.
  if (framing.length_size == 0) return false;
  return length_prefixed_has_key_unit(codec, framing.length_size, access_unit);
}

}  // namespace sorvane
