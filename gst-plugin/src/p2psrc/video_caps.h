#pragma once
// Caps of the stream that a p2p::VideoMeta announces.
#include <gst/gst.h>

#include "p2p/video_meta.h"

namespace sorvane {

// Whether the element has caps for `codec`: H.264 and H.265. Any thread.
bool has_caps_for(p2p::VideoCodec codec);

// "video/x-h264" or "video/x-h265" with one field, "codec_data", a buffer that views the metadata's
// bytes; null for a codec without caps. Without codec data the field is left out: a parser reads any
// codec_data field as an avc/hvc1 configuration record, and an empty one makes it refuse a
// byte-stream (Annex-B) sender's stream. Full ownership to the caller; any thread.
GstCaps* caps_from_video_meta(const p2p::VideoMeta& meta);

}  // namespace sorvane
