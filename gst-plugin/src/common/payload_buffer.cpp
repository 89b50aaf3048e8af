#include "gst-plugin/src/common/payload_buffer.h"

namespace sorvane {

GstBuffer* wrap_payload(const rt::Bytes& payload) {
  if (payload.empty()) return gst_buffer_new();
  auto* keeper = new rt::Bytes(payload);
  // GStreamer never writes through a read-only memory's pointer; the cast only fits its signature.
  auto* data = const_cast<uint8_t*>(keeper->data());
  GstMemory* memory = gst_memory_new_wrapped(GST_MEMORY_FLAG_READONLY, data, keeper->size(), 0, keeper->size(),
                                             keeper, [](gpointer bytes) { delete static_cast<rt::Bytes*>(bytes); });
  GstBuffer* buffer = gst_buffer_new();
  gst_buffer_append_memory(buffer, memory);
  return buffer;
}

}  // namespace sorvane
