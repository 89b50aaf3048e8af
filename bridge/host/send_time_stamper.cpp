#include "send_time_stamper.h"

#include <vector>

#include "runtime/gst/gst_ref.h"
#include "runtime/steady_now.h"
#include "send_time_sei.h"

namespace tamsel_host {
namespace {

// Per sink pad: the sequence number of the next stamp. Its pad's streaming thread only.
struct StampSequence {
  uint32_t next = 0;
};

// The access unit of `buffer` with `nal` (length-prefixed) inserted at `offset`, sharing the bytes
// around it; takes `buffer`.
GstBuffer* insert_nal(GstBuffer* buffer, size_t offset, const std::vector<uint8_t>& nal, size_t length_size) {
  std::vector<uint8_t> prefixed(length_size);
  for (size_t i = 0; i < length_size; ++i) prefixed[i] = static_cast<uint8_t>(nal.size() >> (8 * (length_size - 1 - i)));
  prefixed.insert(prefixed.end(), nal.begin(), nal.end());

  GstBuffer* stamped = gst_buffer_copy_region(buffer, GST_BUFFER_COPY_METADATA, 0, -1);
  if (offset > 0) stamped = gst_buffer_append_region(stamped, gst_buffer_ref(buffer), 0, static_cast<gssize>(offset));
  stamped = gst_buffer_append(stamped, gst_buffer_new_memdup(prefixed.data(), prefixed.size()));
  if (offset < gst_buffer_get_size(buffer)) {
    stamped = gst_buffer_append_region(stamped, buffer, static_cast<gssize>(offset), -1);
  } else {
    gst_buffer_unref(buffer);
  }
  return stamped;
}

GstPadProbeReturn stamp_access_unit(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  const std::optional<size_t> length_size = nal_length_size(pad);
  if (!length_size) return GST_PAD_PROBE_OK;
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
  const std::optional<size_t> offset = first_slice_offset({map.data, map.size}, *length_size);
  gst_buffer_unmap(buffer, &map);
  if (!offset) return GST_PAD_PROBE_OK;
  auto* sequence = static_cast<StampSequence*>(data);
  const std::vector<uint8_t> nal = send_time_nal({rt::steady_now_ns(), sequence->next++});
  GST_PAD_PROBE_INFO_DATA(info) = insert_nal(buffer, *offset, nal, *length_size);
  return GST_PAD_PROBE_OK;
}

void add_stamp_probe(GstElement* sink) {
  const auto pad = rt::gst::ObjectRef<GstPad>::adopt(gst_element_get_static_pad(sink, "sink"));
  if (!pad) return;
  gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, stamp_access_unit, new StampSequence,
                    [](gpointer data) { delete static_cast<StampSequence*>(data); });
}

}  // namespace

SendTimeStamper::SendTimeStamper() : hook_("p2psink", add_stamp_probe) {}

}  // namespace tamsel_host
