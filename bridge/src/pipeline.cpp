// StartListening, StopListening and IsPlaying: the lifecycle of the single pipeline and its
// main-loop thread. Runs on host threads (and on the main-loop thread when a bus callback stops).
#include <gst/app/gstappsink.h>

#include "bridge_state.h"
#include "bus.h"
#include "default_description.h"
#include "frame_handover.h"
#include "runtime/gst/gst_ref.h"
#include "hooks.h"

namespace tamsel {
namespace {

constexpr GstClockTime STOP_TIMEOUT = 5 * GST_SECOND;

// Stops and releases whatever pipeline is current. Called with the bridge lock held.
void tear_down(BridgeState& state) {
  PipelineSlot& slot = state.current;
  if (slot.pipeline) {
    log_text("Previous pipeline exists, stopping it...");
    if (slot.bus_watch_id != 0) {
      g_source_remove(slot.bus_watch_id);
      slot.bus_watch_id = 0;
    }
    if (gst_element_set_state(slot.pipeline.get(), GST_STATE_NULL) == GST_STATE_CHANGE_ASYNC) {
      if (gst_element_get_state(slot.pipeline.get(), nullptr, nullptr, STOP_TIMEOUT) == GST_STATE_CHANGE_FAILURE) {
        log_text("Failed to stop pipeline gracefully");
      }
    }
    slot.pipeline.reset();
    if (slot.main_loop != nullptr) {
      slot.main_loop->quit();
      slot.main_loop->join_or_detach();
      slot.main_loop.reset();
    }
    log_text("Pipeline cleanup completed");
  }
  state.playing.store(false);
}

// A description of a single element parses to that element alone; it gets a pipeline around it so
// that it has a bus and a clock, as gst-launch does. Takes over the parser's reference.
rt::gst::ObjectRef<GstElement> as_pipeline(GstElement* parsed) {
  auto element = rt::gst::ObjectRef<GstElement>::adopt_floating(parsed);
  if (GST_IS_PIPELINE(element.get())) return element;
  auto pipeline = rt::gst::ObjectRef<GstElement>::adopt_floating(gst_pipeline_new(nullptr));
  gst_bin_add(GST_BIN(pipeline.get()), element.get());
  return pipeline;
}

guint add_bus_watch(GstElement* pipeline) {
  auto bus = rt::gst::ObjectRef<GstBus>::adopt(gst_pipeline_get_bus(GST_PIPELINE(pipeline)));
  GSource* source = gst_bus_create_watch(bus.get());
  // GLib calls a bus source's callback with the bus and the message; GSourceFunc is only its carrier type.
  auto callback = reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(dispatch_bus_message));
  g_source_set_callback(source, callback, nullptr, nullptr);
  // Attached to the default main context explicitly, whatever the calling thread's default is.
  guint id = g_source_attach(source, nullptr);
  g_source_unref(source);
  return id;
}

}  // namespace
}  // namespace tamsel

using namespace tamsel;

extern "C" {

TAMSEL_API int32_t StartListening(const char* pipeline_description, const char* rtspsrc_name,
                                  const char* rtpbin_name, const char* rtpdepay_name, const char* parser_name,
                                  const char* appsink_name) {
  BridgeState& state = bridge_state();
  if (!state.initialized.load()) {
    log_text("StartListening called before Initialize");
    return 0;
  }
  std::lock_guard lock(state.bridge_lock);
  tear_down(state);
  state.video_stats.key_frames.store(0, std::memory_order_relaxed);
  state.video_stats.delta_frames.store(0, std::memory_order_relaxed);

  const char* description = pipeline_description != nullptr ? pipeline_description : DEFAULT_PIPELINE_DESCRIPTION;
  GError* raw_error = nullptr;
  GstElement* parsed = gst_parse_launch_full(description, nullptr, GST_PARSE_FLAG_NONE, &raw_error);
  rt::gst::ErrorPtr error(raw_error);
  if (parsed == nullptr) {
    log_text("Pipeline launch failed");
    return 0;
  }
  PipelineSlot& slot = state.current;
  slot.pipeline = as_pipeline(parsed);
  if (error != nullptr) {
    log_text(error->message != nullptr ? error->message : "");
    return 0;
  }

  GstElement* pipeline = slot.pipeline.get();
  slot.bus_watch_id = add_bus_watch(pipeline);

  if (appsink_name != nullptr) {
    auto sink = find_element(pipeline, appsink_name);
    if (!sink || !GST_IS_APP_SINK(sink.get())) {
      log_text("Appsink element not found");
      return 0;
    }
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = hand_over_frame;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &callbacks, nullptr, nullptr);
  }

  if (rtspsrc_name != nullptr) hook_rtspsrc(pipeline, rtspsrc_name);
  if (rtpbin_name != nullptr) hook_rtpbin(pipeline, rtpbin_name);
  if (rtpdepay_name != nullptr) hook_rtpdepay(pipeline, rtpdepay_name);
  if (parser_name != nullptr) hook_parser(pipeline, parser_name);

  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    log_text("failed to set pipeline as PLAYING");
    tear_down(state);
    return 0;
  }
  slot.main_loop = std::make_unique<MainLoopThread>();
  log_text("Pipeline launched successfully");
  return 1;
}

TAMSEL_API int32_t StopListening(void) {
  BridgeState& state = bridge_state();
  std::lock_guard lock(state.bridge_lock);
  tear_down(state);
  return 1;
}

TAMSEL_API bool IsPlaying(void) { return bridge_state().playing.load(); }

}  // extern "C"
