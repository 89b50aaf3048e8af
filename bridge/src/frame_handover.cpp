/*
 * Pulls one sample, takes the frame size from its caps and lends the mapped pixels to the host for
 * the length of the delegate call.
 */
#include "frame_handover.h"

#include "bridge_state.h"
#include "runtime/gst/gst_ref.h"

namespace tamsel {

GstFlowReturn hand_over_frame(GstAppSink* sink, gpointer) {
  // Owning the sample here keeps the caps and the buffer borrowed from it below valid until
  // return.
  auto sample = rt::gst::MiniObjectRef<GstSample>::adopt(gst_app_sink_pull_sample(sink));
  if (!sample) return GST_FLOW_ERROR;

  gint width = 0;
  gint height = 0;
  if (GstCaps* caps = gst_sample_get_caps(sample.get()); caps != nullptr && gst_caps_get_size(caps) > 0) {
    const GstStructure* structure = gst_caps_get_structure(caps, 0);
    if (!gst_structure_get_int(structure, "width", &width)) width = 0;
    if (!gst_structure_get_int(structure, "height", &height)) height = 0;
  }

  GstBuffer* buffer = gst_sample_get_buffer(sample.get());
  GstMapInfo map;
  if (buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    if (TextureCreationDelegate delegate = bridge_state().delegates.texture_creation.load(); delegate != nullptr) {
      delegate(width, height, map.data, static_cast<uint64_t>(map.size));
    }
    // Comes only after the delegate has returned, since the pointer it was given stops being valid
    // here.
    gst_buffer_unmap(buffer, &map);
  }
  return GST_FLOW_OK;
}

}  // namespace tamsel
