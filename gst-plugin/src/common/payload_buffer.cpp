#include "gst-plugin/src/common/payload_buffer.h"

#include <memory>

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

namespace {

// A buffer reference mapped for reading; unmapped and released with it.
struct MappedBuffer {
  GstBuffer* buffer;
  GstMapInfo info;

  MappedBuffer(GstBuffer* mapped, const GstMapInfo& map_info) : buffer(mapped), info(map_info) {}
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;
  ~MappedBuffer() {
    gst_buffer_unmap(buffer, &info);
    gst_buffer_unref(buffer);
  }
};

}  // namespace

std::optional<rt::Bytes> view_buffer(GstBuffer* buffer) {
  GstMapInfo info;
  if (!gst_buffer_map(buffer, &info, GST_MAP_READ)) return std::nullopt;
  auto mapped = std::make_shared<const MappedBuffer>(gst_buffer_ref(buffer), info);
  const uint8_t* data = mapped->info.data;
  const size_t size = mapped->info.size;
  return rt::Bytes::from_owner(std::move(mapped), data, size);
}

}  // namespace sorvane
