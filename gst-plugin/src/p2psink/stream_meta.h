#pragma once
// What p2psink accepts and the metadata it announces for the caps it was given.
#include <gst/gst.h>

#include <optional>

#include "p2p/video_meta.h"

namespace sorvane {

// The sink pad's caps: whole access units of H.264 in avc form, or of H.265 in hvc1 or hev1 form, so
// that the codec configuration travels in "codec_data" (a parser in front converts other forms).
inline constexpr const char* SINK_CAPS =
    "video/x-h264, stream-format=(string)avc, alignment=(string)au; "
    "video/x-h265, stream-format=(string){ hvc1, hev1 }, alignment=(string)au";

// The metadata of a stream with these fixed caps: the codec from the structure name, "width" and
// "height" (0 when absent) and the bytes of "codec_data" (empty when absent; viewed, not copied).
// sent_frames is left at 0. Nothing when the caps are empty or name neither codec. Any thread.
std::optional<p2p::VideoMeta> video_meta_from_caps(const GstCaps* caps);

}  // namespace sorvane
