/*
 * Turns the caps of a stream into the metadata announced for it. Only the first structure is read,
 * and its name alone decides whether there is a result. Size and codec data are optional, so a
 * missing or unusable one leaves its field at 0 or empty.
 */
#include "gst-plugin/src/p2psink/stream_meta.h"

#include "gst-plugin/src/common/payload_buffer.h"

namespace sorvane {
namespace {

// A missing field, another type, zero and negative values all give 0. The sign is checked before
// the cast, which would turn -1 into 4294967295.
uint32_t dimension(const GstStructure* structure, const char* name) {
  gint value = 0;
  return gst_structure_get_int(structure, name, &value) && value > 0 ? static_cast<uint32_t>(value) : 0;
}

}  // namespace

std::optional<p2p::VideoMeta> video_meta_from_caps(const GstCaps* caps) {
  // Has to come first, because empty caps have no structure at index 0.
  if (caps == nullptr || gst_caps_is_empty(caps)) return std::nullopt;
  const GstStructure* structure = gst_caps_get_structure(caps, 0);
  p2p::VideoMeta meta;
  if (gst_structure_has_name(structure, "video/x-h264")) {
    meta.codec = p2p::VideoCodec::H264;
  } else if (gst_structure_has_name(structure, "video/x-h265")) {
    meta.codec = p2p::VideoCodec::H265;
  } else {
    return std::nullopt;
  }
  meta.width = dimension(structure, "width");
  meta.height = dimension(structure, "height");
  // The type is checked because "codec_data" may hold something other than a buffer, which
  // gst_value_get_buffer does not accept.
  if (const GValue* value = gst_structure_get_value(structure, "codec_data");
      value != nullptr && G_VALUE_HOLDS(value, GST_TYPE_BUFFER)) {
    if (auto bytes = view_buffer(gst_value_get_buffer(value))) meta.codec_data = std::move(*bytes);
  }
  return meta;
}

}  // namespace sorvane
