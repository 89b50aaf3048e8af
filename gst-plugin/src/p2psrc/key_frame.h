#pragma once
// Reads from an encoded access unit whether a decoder can start at it: an H.264 IDR picture or an
// H.265 IRAP picture, in either way of framing NAL units.
#include <cstdint>
#include <span>

#include "p2p/video_meta.h"

namespace sorvane {

// How the NAL units of an access unit are delimited. A plain value.
struct NalFraming {
  enum class Kind : uint8_t {
    AnnexB,          // each unit after a 00 00 01 (or 00 00 00 01) start code
    LengthPrefixed,  // each unit after its big-endian length (avc/hvc1 form)
  };
  Kind kind = Kind::AnnexB;
  uint8_t length_size = 4;  // bytes of each length: 1, 2 or 4 (LengthPrefixed only)

  friend bool operator==(const NalFraming&, const NalFraming&) = default;
};

// The framing a stream with `meta` uses. Without codec data the stream is a byte stream (Annex-B);
// with it, units are length-prefixed and the length size is read from the avcC or hvcC record, or 4
// when the record cannot be read.
NalFraming nal_framing_of(const p2p::VideoMeta& meta);

// True when one NAL unit of `access_unit` is an H.264 IDR slice (type 5) or an H.265 IRAP picture
// (types 16 to 21), so parameter sets may come before it. A unit whose length runs past the end stops
// the reading; nothing outside `access_unit` is read. False for other codecs. Any thread.
bool is_key_frame(p2p::VideoCodec codec, NalFraming framing, std::span<const uint8_t> access_unit);

}  // namespace sorvane
