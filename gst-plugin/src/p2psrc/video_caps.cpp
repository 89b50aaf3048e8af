/*
 * Maps a codec to GStreamer caps; has_caps_for() and caps_from_video_meta() both ask media_type(),
 * so they agree on what is supported.
 */
#include "gst-plugin/src/p2psrc/video_caps.h"

#include "gst-plugin/src/common/payload_buffer.h"

namespace sorvane {
namespace {

const char* media_type(p2p::VideoCodec codec) {
  switch (codec) {
    case p2p::VideoCodec::H264: return "video/x-h264";
    case p2p::VideoCodec::H265: return "video/x-h265";
  }
  // Reached by a value that is no enumerator.
  return nullptr;
}

}  // namespace

bool has_caps_for(p2p::VideoCodec codec) { return media_type(codec) != nullptr; }

GstCaps* caps_from_video_meta(const p2p::VideoMeta& meta) {
  const char* name = media_type(meta.codec);
  if (name == nullptr) return nullptr;
  if (meta.codec_data.empty()) return gst_caps_new_empty_simple(name);
  GstBuffer* codec_data = wrap_payload(meta.codec_data);
  GstCaps* caps = gst_caps_new_simple(name, "codec_data", GST_TYPE_BUFFER, codec_data, nullptr);
  // The caps took their own reference, so ours has to go or the buffer leaks.
  gst_buffer_unref(codec_data);
  return caps;
}

}  // namespace sorvane
