#pragma once
// The process-wide state of the bridge: callback slots, the current pipeline and its main loop,
// the statistics and the RTP source. Which lock or atomic guards each field is stated beside it.
#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "runtime/gst/gst_ref.h"
#include "main_loop_thread.h"
#include "tamsel/tamsel.h"

namespace tamsel {

// Any thread. One atomic function pointer per delegate type. Setters store (sequentially consistent); every
// invocation site loads its slot once, tests it and calls what it loaded.
struct DelegateSlots {
  std::atomic<LoggingDelegate> logging{nullptr};
  std::atomic<TextureCreationDelegate> texture_creation{nullptr};
  std::atomic<BusErrorDelegate> bus_error{nullptr};
  std::atomic<BusProgressDelegate> bus_progress{nullptr};
  std::atomic<RtpHeaderExtensionDumpDelegate> rtp_header_extension_dump{nullptr};
  std::atomic<SdpDumpDelegate> sdp_dump{nullptr};
  std::atomic<StateChangeDelegate> state_change{nullptr};
  std::atomic<QosDelegate> qos{nullptr};
  std::atomic<CapsDumpDelegate> caps_dump{nullptr};
};

// The `VideoStats` fields, each a separate atomic word: the parser probe writes the counters, the QOS
// handler the rest, GetVideoStats reads them without a common lock.
struct VideoStatsCounters {
  std::atomic<int32_t> key_frames{0};
  std::atomic<int32_t> delta_frames{0};
  std::atomic<uint64_t> running_time{0};
  std::atomic<int64_t> jitter{0};
  std::atomic<uint64_t> processed{0};
  std::atomic<uint64_t> dropped{0};

  VideoStats snapshot() const;
};

// Fields that only StartListening and StopListening touch, always with the bridge lock held.
struct PipelineSlot {
  rt::gst::ObjectRef<GstElement> pipeline;
  guint bus_watch_id = 0;
  std::unique_ptr<MainLoopThread> main_loop;
};

// Shared by host threads, the main-loop thread and streaming threads; each field says what guards it.
struct BridgeState {
  DelegateSlots delegates;
  std::atomic<bool> initialized{false};
  std::atomic<GstRegistry*> registry{nullptr};

  std::mutex bridge_lock;  // serialises StartListening and StopListening
  PipelineSlot current;    // guarded by bridge_lock

  std::atomic<bool> playing{false};

  std::mutex rtp_source_lock;
  GObject* rtp_source = nullptr;  // owned reference, guarded by rtp_source_lock; outlives pipelines

  VideoStatsCounters video_stats;
  std::atomic<int32_t> caps_report_countdown{0};  // never reset
};

// The one bridge state of the process; never destroyed, so that exit does not race running threads.
BridgeState& bridge_state();

// Passes one text to the LoggingDelegate, if one is set.
void log_text(const char* text);

}  // namespace tamsel
