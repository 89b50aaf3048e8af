#include "gst-plugin/src/p2psrc/frames.h"

#include <string>
#include <utility>

#include "gst-plugin/src/common/payload_buffer.h"
#include "gst-plugin/src/p2psrc/debug_category.h"
#include "gst-plugin/src/p2psrc/video_caps.h"
#include "p2p/video_meta.h"
#include "runtime/steady_now.h"

#define GST_CAT_DEFAULT sorvane::p2psrc_debug

namespace sorvane {
namespace {

using p2p::data_link::FrameKind;
using p2p::data_link::LinkFrame;

bool set_caps(GstBaseSrc* src, SourceState& state, const p2p::VideoMeta& meta) {
  GstCaps* caps = caps_from_video_meta(meta);
  bool set = gst_base_src_set_caps(src, caps);
  gst_caps_unref(caps);
  if (!set) {
    GST_ERROR_OBJECT(src, "Failed to set caps: %s", "Failed to set caps");
    return false;
  }
  state.caps_set = true;
  return true;
}

void handle_metadata(GstBaseSrc* src, SourceState& state, p2p::VideoMeta meta) {
  GST_TRACE_OBJECT(src, "Setting caps from metadata");
  if (set_caps(src, state, meta)) state.video_meta = std::move(meta);
}

// A run begins without caps on the pad; the metadata of an earlier run still describes the stream.
bool ensure_caps(GstBaseSrc* src, SourceState& state) {
  if (state.caps_set) return true;
  if (!state.video_meta) return false;
  GST_DEBUG_OBJECT(src, "Setting caps from the last metadata");
  return set_caps(src, state, *state.video_meta);
}

uint64_t stream_time_ns(const SourceState& state) {
  int64_t now = rt::steady_now_ns();
  int64_t origin = state.clock_origin_ns.load(std::memory_order_relaxed);
  return origin == SourceState::NO_CLOCK_ORIGIN || now < origin ? 0 : static_cast<uint64_t>(now - origin);
}

GstBuffer* handle_videoframe(GstBaseSrc* src, SourceState& state, const rt::Bytes& payload,
                             ReceiveStats::Arrival arrival) {
  GstBuffer* buffer = wrap_payload(payload);
  if (!gst_buffer_is_writable(buffer)) {
    GST_WARNING_OBJECT(src, "Getting mutable buffer failed");
    gst_buffer_unref(buffer);
    return nullptr;
  }
  uint64_t stream_time = stream_time_ns(state);
  if (auto report = state.stats.take_report(stream_time, arrival.window_count))
    GST_INFO_OBJECT(src, "%s", report->c_str());
  GST_DEBUG_OBJECT(src, "video frame, length: %zu, set ts: %" GST_TIME_FORMAT ", offset: %" G_GUINT64_FORMAT,
                   payload.size(), GST_TIME_ARGS(stream_time), arrival.index);
  return buffer;
}

}  // namespace

GstBuffer* handle_frame(GstBaseSrc* src, SourceState& state, const LinkFrame& frame) {
  switch (frame.kind) {
    case FrameKind::DataFrame:
    case FrameKind::AuxDataFrame:
      GST_WARNING_OBJECT(src, "Non-video dataframe received");
      return nullptr;
    case FrameKind::VideoMetaFrame: {
      auto meta = p2p::decode_video_meta(frame.payload);
      if (!meta) {
        GST_ERROR_OBJECT(src, "Meta decode failed: %s", describe(meta.error()).c_str());
        return nullptr;
      }
      handle_metadata(src, state, std::move(*meta));
      return nullptr;
    }
    case FrameKind::VideoFrame: {
      if (!ensure_caps(src, state)) return nullptr;
      auto arrival = state.stats.count_arrival(frame.payload.size());
      uint32_t capacity = state.reorder_capacity.load(std::memory_order_relaxed);
      if (capacity == 0) return handle_videoframe(src, state, frame.payload, arrival);
      auto offered = state.jitter_buffer.offer(frame.sequence, frame.payload, capacity);
      if (offered.restarted)
        GST_INFO_OBJECT(src, "Sender numbering restarted at %u, forgot %zu held frames", frame.sequence,
                        *offered.restarted);
      return offered.released ? handle_videoframe(src, state, *offered.released, arrival) : nullptr;
    }
  }
  return nullptr;
}

}  // namespace sorvane
