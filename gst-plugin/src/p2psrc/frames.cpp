/*
 * Turns one link frame into a buffer to hand downstream, or into nullptr when the frame yields
 * none. Metadata and video both pass through the follower in the shared SourceState, and the
 * FollowStep it returns decides which caps to set, whether held frames are forgotten and whether
 * the video may pass. Passing video is counted, reordered if a capacity is set, then wrapped as a
 * GstBuffer. The step is applied before the video is handled, so new caps are set ahead of the
 * buffer they describe.
 */
#include "gst-plugin/src/p2psrc/frames.h"

#include <string>
#include <utility>

#include "gst-plugin/src/common/payload_buffer.h"
#include "gst-plugin/src/p2psrc/debug_category.h"
#include "gst-plugin/src/p2psrc/video_caps.h"
#include "p2p/frame_origin.h"
#include "p2p/video_meta.h"
#include "runtime/steady_now.h"

#define GST_CAT_DEFAULT sorvane::p2psrc_debug

namespace sorvane {
namespace {

using p2p::data_link::FrameKind;
using p2p::data_link::LinkFrame;
using Verdict = FollowStep::Verdict;

// Failure is only logged, so the caller carries on either way; metadata that gives no caps and
// caps the base class refuses end in the same error. The reference from caps_from_video_meta is
// dropped here because gst_base_src_set_caps does not take it over.
void set_caps(GstBaseSrc* src, const p2p::VideoMeta& meta) {
  GstCaps* caps = caps_from_video_meta(meta);
  const bool set = caps != nullptr && gst_base_src_set_caps(src, caps);
  if (caps != nullptr) gst_caps_unref(caps);
  if (!set) GST_ERROR_OBJECT(src, "Failed to set caps: %s", "Failed to set caps");
}

std::string sender_text(const LinkFrame& frame) {
  return frame.origin ? frame.origin->peer_id.to_base58() : std::string("unknown");
}

// Acts on what comes before the frame itself: the caps of a newly followed sender or of new
// metadata, and a reordering buffer that must start afresh.
void apply_step(GstBaseSrc* src, SourceState& state, const FollowStep& step, const LinkFrame& frame) {
  if (step.switched) GST_INFO_OBJECT(src, "Following sender %s", state.follower.followed_sender().c_str());
  if (step.caps) {
    if (step.caps_of_last_run) {
      GST_DEBUG_OBJECT(src, "Setting caps from the last metadata");
    } else {
      GST_TRACE_OBJECT(src, "Setting caps from metadata");
    }
    set_caps(src, *step.caps);
  }
  if (step.restart) {
    // Read before clear(), or the log would report the emptied buffer.
    const size_t held = state.jitter_buffer.held();
    state.jitter_buffer.clear();
    GST_INFO_OBJECT(src, "Reordering restarted for sender %s, forgot %zu held frames", sender_text(frame).c_str(),
                    held);
  }
  // An element warning posts a message on the bus, so it is tied to first_unsupported rather than
  // repeated for each skipped frame.
  if (step.verdict == Verdict::UnsupportedCodec && step.first_unsupported) {
    const std::string sender = sender_text(frame);
    GST_ELEMENT_WARNING(src, STREAM, CODEC_NOT_FOUND,
                        ("Sender %s sends codec %u, which this element cannot handle", sender.c_str(),
                         step.unsupported_codec),
                        ("the sender is skipped until it sends metadata with H.264 or H.265"));
  }
}

uint64_t stream_time_ns(const SourceState& state, int64_t now) {
  // Loaded once, so the check and the subtraction use the same origin even if another thread
  // stores a new one in between.
  int64_t origin = state.clock_origin_ns.load(std::memory_order_relaxed);
  // An unset or later origin gives 0, since a negative difference would become a huge unsigned
  // time. With origin 5000000000, now 7500000000 gives 2500000000 (2.5 s), while now 4900000000
  // gives 0.
  return origin == SourceState::NO_CLOCK_ORIGIN || now < origin ? 0 : static_cast<uint64_t>(now - origin);
}

GstBuffer* handle_videoframe(GstBaseSrc* src, SourceState& state, const rt::Bytes& payload,
                             ReceiveStats::Arrival arrival, int64_t now) {
  GstBuffer* buffer = wrap_payload(payload);
  // Writable means this is the sole reference. Otherwise the buffer is released here and the frame
  // is dropped, although its arrival has already been counted.
  if (!gst_buffer_is_writable(buffer)) {
    GST_WARNING_OBJECT(src, "Getting mutable buffer failed");
    gst_buffer_unref(buffer);
    return nullptr;
  }
  uint64_t stream_time = stream_time_ns(state, now);
  if (auto report = state.stats.take_report(stream_time, arrival.window_count))
    GST_INFO_OBJECT(src, "%s", report->c_str());
  GST_DEBUG_OBJECT(src, "video frame, length: %zu, set ts: %" GST_TIME_FORMAT ", offset: %" G_GUINT64_FORMAT,
                   payload.size(), GST_TIME_ARGS(stream_time), arrival.index);
  return buffer;
}

GstBuffer* pass_videoframe(GstBaseSrc* src, SourceState& state, const LinkFrame& frame, int64_t now) {
  // Counted before reordering, so frames that are held back still enter the statistics. The
  // arrival describes the frame just received, even when the payload released below came from an
  // earlier one.
  auto arrival = state.stats.count_arrival(frame.payload.size());
  // Read for each frame, so a changed capacity applies from the next one; 0 bypasses the jitter
  // buffer.
  uint32_t capacity = state.reorder_capacity.load(std::memory_order_relaxed);
  if (capacity == 0) return handle_videoframe(src, state, frame.payload, arrival, now);
  auto offered = state.jitter_buffer.offer(frame.sequence, frame.payload, capacity);
  if (offered.restarted)
    GST_INFO_OBJECT(src, "Sender numbering restarted at %u, forgot %zu held frames", frame.sequence,
                    *offered.restarted);
  // One offer yields at most one payload, and nullptr here means that nothing was released this
  // time.
  return offered.released ? handle_videoframe(src, state, *offered.released, arrival, now) : nullptr;
}

}  // namespace

// The caller owns a returned buffer. A nullptr is not necessarily an error: metadata, skipped
// senders and held frames give it too.
GstBuffer* handle_frame(GstBaseSrc* src, SourceState& state, const LinkFrame& frame) {
  // One clock read per frame: the follower's silence timer and the buffer's stream time share it.
  const int64_t now = rt::steady_now_ns();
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
      apply_step(src, state, state.follower.on_meta(frame.origin.get(), std::move(*meta), static_cast<uint64_t>(now)), frame);
      return nullptr;
    }
    case FrameKind::VideoFrame: {
      const FollowStep step = state.follower.on_video(frame.origin.get(), frame.payload.span(), static_cast<uint64_t>(now));
      // Must come before the verdict check, because a step that does not pass can still carry the
      // codec warning. It must also precede pass_videoframe, so that a restart clears the old
      // frames before this one is offered.
      apply_step(src, state, step, frame);
      if (step.verdict != Verdict::Pass) return nullptr;
      return pass_videoframe(src, state, frame, now);
    }
  }
  // Reached only if kind holds a value that no case lists; such a frame is ignored without a log.
  return nullptr;
}

}  // namespace sorvane
