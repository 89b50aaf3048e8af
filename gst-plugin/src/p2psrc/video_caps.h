#pragma once
// Caps of the stream that a VideoMeta announces.
#include <gst/gst.h>

#include "gst-plugin/src/video_meta/video_meta.h"

namespace sorvane {

// "video/x-h264", "video/x-h265" or, for another codec number, "video/x-unknown", with exactly one
// field, "codec_data", a buffer that views the metadata's bytes (empty when they are). Full ownership
// to the caller; any thread.
GstCaps* caps_from_video_meta(const VideoMeta& meta);

}  // namespace sorvane
