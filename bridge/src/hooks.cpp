#include "hooks.h"

#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/gstsdpmessage.h>

#include <cstring>

#include "bridge_state.h"

namespace tamsel {
namespace {

// Connects `handler` only when the element has that signal, so that a wrongly named element (an
// element of another type under the hooked name) gets no hook instead of a GLib critical.
bool connect_if_present(GstElement* element, const char* signal, GCallback handler) {
  if (g_signal_lookup(signal, G_OBJECT_TYPE(element)) == 0) return false;
  g_signal_connect(element, signal, handler, nullptr);
  return true;
}

// RTSP source thread: forwards the session description as SDP text.
void on_sdp(GstElement*, GstSDPMessage* sdp, gpointer) {
  rt::gst::GText text(gst_sdp_message_as_text(sdp));
  if (SdpDumpDelegate delegate = bridge_state().delegates.sdp_dump.load(); delegate != nullptr && text) {
    delegate(text.get());
  }
}

// Only the first stream of the session description is set up.
gboolean on_select_stream(GstElement*, guint index, GstCaps*, gpointer) { return index == 0; }

// Streaming thread that announces the SSRC: keeps that SSRC's RTP source for GetRtpStats.
void on_new_ssrc(GstElement* rtpbin, guint session_id, guint ssrc, gpointer) {
  GObject* raw_session = nullptr;
  g_signal_emit_by_name(rtpbin, "get-internal-session", session_id, &raw_session);
  auto session = rt::gst::ObjectRef<GObject>::adopt(raw_session);
  if (!session) return;
  GObject* source = nullptr;
  g_signal_emit_by_name(session.get(), "get-source-by-ssrc", ssrc, &source);
  if (source == nullptr) return;

  BridgeState& state = bridge_state();
  GObject* replaced = nullptr;
  {
    std::lock_guard lock(state.rtp_source_lock);
    replaced = std::exchange(state.rtp_source, source);
  }
  // Released outside the lock: the last unref may run the source's finalizer.
  if (replaced != nullptr) g_object_unref(replaced);
}

// RTSP source thread: also covers the RTP manager that the source creates for itself.
void on_new_manager(GstElement*, GstElement* manager, gpointer) {
  connect_if_present(manager, "on-new-ssrc", G_CALLBACK(on_new_ssrc));
}

// Depayloader's streaming thread: reports the RTP header extension of each packet that carries one.
GstPadProbeReturn on_rtp_packet(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr) return GST_PAD_PROBE_OK;
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return GST_PAD_PROBE_OK;
  guint16 bits = 0;
  gpointer data = nullptr;
  guint word_length = 0;
  if (!gst_rtp_buffer_get_extension_data(&rtp, &bits, &data, &word_length)) word_length = 0;
  if (word_length != 0) {
    if (RtpHeaderExtensionDumpDelegate delegate = bridge_state().delegates.rtp_header_extension_dump.load();
        delegate != nullptr) {
      delegate(bits, word_length, static_cast<const uint8_t*>(data));
    }
  }
  gst_rtp_buffer_unmap(&rtp);
  return GST_PAD_PROBE_OK;
}

// Buffers between two caps reports: the report comes with the 1st, 302nd, 603rd ... buffer.
constexpr int32_t CAPS_REPORT_INTERVAL = 300;

// Parser's streaming thread: counts key and delta units and reports the caps now and then.
GstPadProbeReturn on_parsed_buffer(GstPad* pad, GstPadProbeInfo* info, gpointer) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr) return GST_PAD_PROBE_OK;
  BridgeState& state = bridge_state();
  if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) {
    state.video_stats.delta_frames.fetch_add(1, std::memory_order_relaxed);
  } else {
    state.video_stats.key_frames.fetch_add(1, std::memory_order_relaxed);
  }

  if (state.caps_report_countdown.fetch_sub(1, std::memory_order_relaxed) - 1 >= 0) return GST_PAD_PROBE_OK;
  state.caps_report_countdown.store(CAPS_REPORT_INTERVAL, std::memory_order_relaxed);
  auto caps = rt::gst::MiniObjectRef<GstCaps>::adopt(gst_pad_get_current_caps(pad));
  if (!caps || gst_caps_get_size(caps.get()) == 0) return GST_PAD_PROBE_OK;
  rt::gst::GText text(gst_structure_to_string(gst_caps_get_structure(caps.get(), 0)));
  if (CapsDumpDelegate delegate = state.delegates.caps_dump.load(); delegate != nullptr && text) {
    delegate(text.get());
  }
  return GST_PAD_PROBE_OK;
}

// Adds a buffer probe on the element's named static pad; false when the element has no such pad.
bool add_buffer_probe(GstElement* element, const char* pad_name, GstPadProbeCallback probe) {
  auto pad = rt::gst::ObjectRef<GstPad>::adopt(gst_element_get_static_pad(element, pad_name));
  if (!pad) return false;
  gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, probe, nullptr, nullptr);
  return true;
}

}  // namespace

rt::gst::ObjectRef<GstElement> find_element(GstElement* pipeline, const char* name) {
  if (GST_IS_BIN(pipeline)) return rt::gst::ObjectRef<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline), name));
  rt::gst::GText own_name(gst_element_get_name(pipeline));
  if (own_name && std::strcmp(own_name.get(), name) == 0) return rt::gst::ObjectRef<GstElement>::retain(pipeline);
  return {};
}

void hook_rtspsrc(GstElement* pipeline, const char* name) {
  auto element = find_element(pipeline, name);
  if (!element || g_signal_lookup("on-sdp", G_OBJECT_TYPE(element.get())) == 0) {
    log_text("Named rtspsrc element not found");
    return;
  }
  connect_if_present(element.get(), "on-sdp", G_CALLBACK(on_sdp));
  connect_if_present(element.get(), "select-stream", G_CALLBACK(on_select_stream));
  connect_if_present(element.get(), "new-manager", G_CALLBACK(on_new_manager));
  log_text("rtspsrc callbacks added");
}

void hook_rtpbin(GstElement* pipeline, const char* name) {
  auto element = find_element(pipeline, name);
  if (!element || !connect_if_present(element.get(), "on-new-ssrc", G_CALLBACK(on_new_ssrc))) {
    log_text("Named rtpbin element not found");
    return;
  }
  log_text("rtpbin callbacks added");
}

void hook_rtpdepay(GstElement* pipeline, const char* name) {
  auto element = find_element(pipeline, name);
  if (!element || !add_buffer_probe(element.get(), "sink", on_rtp_packet)) {
    log_text("Named rtpdepay element not found");
    return;
  }
  log_text("Attached pad probe to rtpdepay");
}

void hook_parser(GstElement* pipeline, const char* name) {
  auto element = find_element(pipeline, name);
  if (!element || !add_buffer_probe(element.get(), "src", on_parsed_buffer)) {
    log_text("Named parser element not found");
    return;
  }
  log_text("Attached frame counter to frame parser");
}

}  // namespace tamsel
