#include "bus.h"

#include "bridge_state.h"
#include "runtime/gst/gst_ref.h"
#include "main_loop_thread.h"

namespace tamsel {
namespace {

// The object name of the message's source, or null when the message has none.
rt::gst::GText source_name(GstMessage* message) {
  GstObject* source = GST_MESSAGE_SRC(message);
  return rt::gst::GText(source != nullptr ? gst_object_get_name(source) : nullptr);
}

// True when the message comes from the top-level pipeline itself rather than from one of its children.
bool posted_by_pipeline(GstMessage* message) {
  GstObject* source = GST_MESSAGE_SRC(message);
  if (source == nullptr || !GST_IS_PIPELINE(source)) return false;
  GstObject* parent = gst_object_get_parent(source);
  if (parent == nullptr) return true;
  gst_object_unref(parent);
  return false;
}

void handle_error(GstMessage* message) {
  GError* raw_error = nullptr;
  gchar* raw_debug = nullptr;
  gst_message_parse_error(message, &raw_error, &raw_debug);
  rt::gst::ErrorPtr error(raw_error);
  rt::gst::GText debug(raw_debug);
  rt::gst::GText name = source_name(message);
  bridge_state().playing.store(false);
  if (BusErrorDelegate delegate = bridge_state().delegates.bus_error.load(); delegate != nullptr) {
    delegate(name.get(), error != nullptr ? error->message : "");
  }
  // Quits the loop of this thread rather than the bridge's current one: a host callback above may
  // already have torn the pipeline down and started a new one.
  MainLoopThread::quit_current();
}

void handle_state_changed(GstMessage* message) {
  GstState old_state = GST_STATE_VOID_PENDING;
  GstState new_state = GST_STATE_VOID_PENDING;
  GstState pending = GST_STATE_VOID_PENDING;
  gst_message_parse_state_changed(message, &old_state, &new_state, &pending);
  // Only the pipeline's own arrival in PLAYING sets the flag; an ERROR and every teardown clear it.
  if (new_state == GST_STATE_PLAYING && posted_by_pipeline(message)) bridge_state().playing.store(true);
  if (StateChangeDelegate delegate = bridge_state().delegates.state_change.load(); delegate != nullptr) {
    rt::gst::GText name = source_name(message);
    delegate(name.get(), old_state, new_state, pending);
  }
}

void handle_qos(GstMessage* message) {
  gboolean live = FALSE;
  guint64 running_time = 0;
  guint64 stream_time = 0;
  guint64 timestamp = 0;
  guint64 duration = 0;
  gst_message_parse_qos(message, &live, &running_time, &stream_time, &timestamp, &duration);
  gint64 jitter = 0;
  gdouble proportion = 0;
  gint quality = 0;
  gst_message_parse_qos_values(message, &jitter, &proportion, &quality);
  GstFormat format = GST_FORMAT_UNDEFINED;
  guint64 processed = 0;
  guint64 dropped = 0;
  gst_message_parse_qos_stats(message, &format, &processed, &dropped);

  VideoStatsCounters& stats = bridge_state().video_stats;
  stats.running_time.store(running_time, std::memory_order_relaxed);
  stats.jitter.store(jitter, std::memory_order_relaxed);
  stats.processed.store(processed, std::memory_order_relaxed);
  stats.dropped.store(dropped, std::memory_order_relaxed);
}

void handle_progress(GstMessage* message) {
  GstProgressType type = GST_PROGRESS_TYPE_START;
  gchar* raw_code = nullptr;
  gchar* raw_text = nullptr;
  gst_message_parse_progress(message, &type, &raw_code, &raw_text);
  rt::gst::GText code(raw_code);
  rt::gst::GText text(raw_text);
  if (BusProgressDelegate delegate = bridge_state().delegates.bus_progress.load(); delegate != nullptr) {
    rt::gst::GText name = source_name(message);
    delegate(name.get(), code.get(), text.get(), type);
  }
}

}  // namespace

gboolean dispatch_bus_message(GstBus*, GstMessage* message, gpointer) {
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR:
      handle_error(message);
      break;
    case GST_MESSAGE_STATE_CHANGED:
      handle_state_changed(message);
      break;
    case GST_MESSAGE_QOS:
      handle_qos(message);
      break;
    case GST_MESSAGE_PROGRESS:
      handle_progress(message);
      break;
    default:
      break;
  }
  return TRUE;
}

}  // namespace tamsel
