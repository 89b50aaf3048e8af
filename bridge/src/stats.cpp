// GetRtpStats and GetVideoStats: the two statistics queries. Run on host threads, take no bridge lock.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "bridge_state.h"
#include "runtime/gst/gst_ref.h"

static_assert(sizeof(VideoStats) == 40, "VideoStats is a 40-byte record");
static_assert(offsetof(VideoStats, key_frames) == 0);
static_assert(offsetof(VideoStats, delta_frames) == 4);
static_assert(offsetof(VideoStats, running_time) == 8);
static_assert(offsetof(VideoStats, jitter) == 16);
static_assert(offsetof(VideoStats, processed) == 24);
static_assert(offsetof(VideoStats, dropped) == 32);

using namespace tamsel;

extern "C" {

TAMSEL_API int32_t GetRtpStats(uint8_t* buffer, int32_t capacity) {
  if (buffer == nullptr || capacity < 0) return 0;
  BridgeState& state = bridge_state();
  rt::gst::ObjectRef<GObject> source;
  {
    // A reference of our own, so that a newer SSRC replacing the slot never frees the source we read.
    std::lock_guard lock(state.rtp_source_lock);
    source = rt::gst::ObjectRef<GObject>::retain(state.rtp_source);
  }
  if (!source) return 0;
  GstStructure* raw_stats = nullptr;
  g_object_get(source.get(), "stats", &raw_stats, nullptr);
  rt::gst::StructurePtr stats(raw_stats);
  if (!stats) return 0;
  rt::gst::GText text(gst_structure_to_string(stats.get()));
  if (!text) return 0;
  const size_t length = std::strlen(text.get());
  const size_t written = std::min(length, static_cast<size_t>(capacity));
  std::memcpy(buffer, text.get(), written);
  return static_cast<int32_t>(written);
}

TAMSEL_API VideoStats GetVideoStats(void) { return bridge_state().video_stats.snapshot(); }

}  // extern "C"
