#include "gst-plugin/src/p2psrc/video_caps.h"

#include "gst-plugin/src/common/payload_buffer.h"

namespace sorvane {

GstCaps* caps_from_video_meta(const p2p::VideoMeta& meta) {
  const char* name = "video/x-unknown";
  if (meta.codec == p2p::VideoCodec::H264) name = "video/x-h264";
  if (meta.codec == p2p::VideoCodec::H265) name = "video/x-h265";
  if (meta.codec_data.empty()) return gst_caps_new_empty_simple(name);
  GstBuffer* codec_data = wrap_payload(meta.codec_data);
  GstCaps* caps = gst_caps_new_simple(name, "codec_data", GST_TYPE_BUFFER, codec_data, nullptr);
  gst_buffer_unref(codec_data);
  return caps;
}

}  // namespace sorvane
