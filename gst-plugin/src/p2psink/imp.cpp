#include "gst-plugin/src/p2psink/imp.h"

#include <gst/base/gstbasesink.h>
#include <gst/video/video.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "gst-plugin/src/common/element_class.h"
#include "gst-plugin/src/common/payload_buffer.h"
#include "gst-plugin/src/p2psink/debug_category.h"
#include "gst-plugin/src/p2psink/sink_state.h"
#include "gst-plugin/src/p2psink/stream_meta.h"

namespace sorvane {

// Log macros below write here through GST_CAT_DEFAULT. Null until the callback given to get_type
// has run.
GstDebugCategory* p2psink_debug = nullptr;

}  // namespace sorvane

#define GST_CAT_DEFAULT sorvane::p2psink_debug

namespace sorvane {
namespace {

using p2p::peer_state::PeerNotification;

using P2pSinkType = ElementType<GstBaseSink, GstBaseSinkClass, SinkState>;

enum Property : guint {
  PROP_STATS = FIRST_OWN_PROPERTY,
  PROP_ADAPTIVE_BITRATE,
  PROP_MIN_BITRATE,
  PROP_MAX_BITRATE,
  PROP_MAX_BURST,
};

SinkState& state_of(gpointer object) { return P2pSinkType::state_of(object); }

void set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto& settings = state_of(object).adaptive_bitrate;
  switch (id) {
    case PROP_ADAPTIVE_BITRATE:
      settings.enabled.store(g_value_get_boolean(value) != FALSE, std::memory_order_relaxed);
      return;
    case PROP_MIN_BITRATE:
      settings.min_kbps.store(g_value_get_uint(value), std::memory_order_relaxed);
      return;
    case PROP_MAX_BITRATE:
      settings.max_kbps.store(g_value_get_uint(value), std::memory_order_relaxed);
      return;
    case PROP_MAX_BURST:
      settings.max_burst_ms.store(g_value_get_uint(value), std::memory_order_relaxed);
      return;
    default:
      if (!state_of(object).node.set_property(id, value)) G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// Each counter is loaded on its own, so while frames flow the values may be a frame apart from one
// another. The caller owns the structure.
GstStructure* make_stats(SinkState& state) {
  const auto& stats = state.stats;
  auto load = [](const std::atomic<uint64_t>& counter) { return counter.load(std::memory_order_relaxed); };
  GstStructure* structure = gst_structure_new(
      "p2psink-stats", "frames-sent", G_TYPE_UINT64, load(stats.frames_sent), "bytes-sent", G_TYPE_UINT64,
      load(stats.bytes_sent), "frames-dropped", G_TYPE_UINT64, load(stats.frames_dropped), "metadata-sent",
      G_TYPE_UINT64, load(stats.metadata_sent), nullptr);
  state.node.add_stats(structure, [](GstStructure* stats, const RunningNode<SinkRun>* running) {
    // These two come from the running node's handle and read 0 when no node runs, unlike the
    // counters above, which live in the element's state.
    const uint64_t skipped = running ? running->handle->outgoing_frames_skipped() : 0;
    const uint64_t written = running ? running->handle->outgoing_frames_written() : 0;
    gst_structure_set(stats, "frames-skipped-by-peers", G_TYPE_UINT64, skipped, "frames-written", G_TYPE_UINT64,
                      written, nullptr);
  });
  return structure;
}

void get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto& state = state_of(object);
  switch (id) {
    case PROP_STATS:
      g_value_take_boxed(value, make_stats(state));
      return;
    case PROP_ADAPTIVE_BITRATE:
      g_value_set_boolean(value, state.adaptive_bitrate.enabled.load(std::memory_order_relaxed) ? TRUE : FALSE);
      return;
    case PROP_MIN_BITRATE:
      g_value_set_uint(value, state.adaptive_bitrate.min_kbps.load(std::memory_order_relaxed));
      return;
    case PROP_MAX_BITRATE:
      g_value_set_uint(value, state.adaptive_bitrate.max_kbps.load(std::memory_order_relaxed));
      return;
    case PROP_MAX_BURST:
      g_value_set_uint(value, state.adaptive_bitrate.max_burst_ms.load(std::memory_order_relaxed));
      return;
    default:
      break;
  }
  if (!state.node.get_property(id, value)) G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

// Asks upstream for a key frame that carries the parameter sets, so that a receiver can start decoding
// at once. Any thread; the event travels upstream only.
void request_key_unit(GstBaseSink* sink) {
  // Shared by all sinks in the process, so each request carries a different count, starting at 1.
  static std::atomic<guint> requests{0};
  GstEvent* event = gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, ++requests);
  // Pushing takes ownership of the event even when it fails, so there is nothing to release.
  if (!gst_pad_push_event(GST_BASE_SINK_PAD(sink), event)) GST_DEBUG_OBJECT(sink, "Key unit request not handled");
}

// The returned pointer shares ownership, so a caller can finish with the publisher even if the run
// ends meanwhile. Null when there is no run.
std::shared_ptr<p2p::FramePublisher> publisher_of(SinkState& state) { return state.node.extra().value_or(nullptr); }

// The node comes up first and the link watch only after that succeeds, so a failed start leaves no
// watch behind.
gboolean start(GstBaseSink* sink) {
  auto& state = state_of(sink);
  auto make_publisher = [sink, &state](const std::shared_ptr<p2p::NodeHandle>& handle) {
    // Weak: the publisher must not keep the node running once the element stops it.
    auto link_drops = [node = std::weak_ptr<p2p::NodeHandle>(handle)]() -> uint64_t {
      auto running = node.lock();
      // Once the node is gone the count reads 0 instead of failing.
      return running ? running->outgoing_frames_dropped() : 0;
    };
    return std::make_shared<p2p::FramePublisher>(handle->frame_sender(), state.stats, [sink] { request_key_unit(sink); },
                                                 std::chrono::steady_clock::now, std::move(link_drops));
  };
  // A peer admitted after the caps gets the metadata again and a key frame soon after, so that it can
  // start decoding without waiting for the next periodic key frame.
  auto make_hook = [](const SinkRun& publisher) -> PeerNotificationHook {
    return [publisher](const PeerNotification& notification) {
      if (notification.kind == PeerNotification::Kind::Connected) publisher->peer_admitted();
    };
  };
  if (!state.node.start(GST_ELEMENT(sink), make_publisher, make_hook)) return false;
  {
    std::lock_guard lock(state.link_watch_lock);
    // A new watch for each run, so nothing learnt about an earlier run's links carries over.
    state.link_watch.emplace(state.adaptive_bitrate);
  }
  GST_INFO_OBJECT(sink, "Started");
  return true;
}

gboolean stop(GstBaseSink* sink) {
  auto& state = state_of(sink);
  {
    // The watch goes before the node. As watch_links holds this lock while it looks at the links,
    // a look in progress ends first and later frames find no watch.
    std::lock_guard lock(state.link_watch_lock);
    state.link_watch.reset();
  }
  if (!state.node.stop(GST_ELEMENT(sink))) return false;
  GST_INFO_OBJECT(sink, "Stopped");
  return true;
}

gboolean set_caps(GstBaseSink* sink, GstCaps* caps) {
  auto meta = video_meta_from_caps(caps);
  // Returning false refuses the caps, so a stream of unknown codec fails at negotiation, before
  // any of its frames are sent.
  if (!meta) {
    GST_WARNING_OBJECT(sink, "Caps without a known codec: %" GST_PTR_FORMAT, static_cast<void*>(caps));
    return false;
  }
  auto publisher = publisher_of(state_of(sink));
  if (!publisher) return false;
  GST_DEBUG_OBJECT(sink, "Publishing metadata for %" GST_PTR_FORMAT, static_cast<void*>(caps));
  // A refused metadata frame only gives a warning: the caps are still accepted and streaming goes
  // on.
  if (!publisher->publish_meta(std::move(*meta))) GST_WARNING_OBJECT(sink, "Metadata not published");
  return true;
}

// Lets the run's link watch look at the peers' links; the streaming thread, once per frame.
void watch_links(GstBaseSink* sink, SinkState& state) {
  auto running = state.node.running();
  if (!running) return;
  std::lock_guard lock(state.link_watch_lock);
  // The watch can be missing while the node runs: start creates it after the node, and stop clears
  // it before the node.
  if (state.link_watch) state.link_watch->on_frame(sink, *running->handle, std::chrono::steady_clock::now());
}

GstFlowReturn render(GstBaseSink* sink, GstBuffer* buffer) {
  auto& state = state_of(sink);
  // Comes before the buffer is examined, so the links are watched even on frames that turn out
  // unreadable.
  watch_links(sink, state);
  auto publisher = publisher_of(state);
  // Without a run, flushing tells upstream to stop pushing without raising a stream error.
  if (!publisher) return GST_FLOW_FLUSHING;
  auto payload = view_buffer(buffer);
  if (!payload) {
    GST_WARNING_OBJECT(sink, "Buffer not readable, frame dropped");
    // Uses up a sequence number, so receivers see the lost frame as a gap. The flow stays OK,
    // since one bad buffer should not end the stream.
    publisher->count_dropped();
    return GST_FLOW_OK;
  }
  // The result is ignored on purpose of continuity: a frame that was not taken must not stop the
  // pipeline.
  publisher->publish_frame(std::move(*payload));
  return GST_FLOW_OK;
}

void constructed(GObject* object) {
  G_OBJECT_CLASS(P2pSinkType::parent_class())->constructed(object);
  // A live sender gains nothing from waiting for each buffer's running time: frames leave as soon as
  // they are encoded, and the receiver's pipeline does its own timing.
  gst_base_sink_set_sync(GST_BASE_SINK(object), FALSE);
}

void install_properties(GObjectClass* object_class) {
  install_node_properties(object_class);
  install_stats_property(object_class, PROP_STATS,
                         "Send counters (frames, bytes, dropped frames, metadata frames, frames skipped by peers that "
                         "fell behind, video frames written into peers' connections), admitted peers, the local peer id and listen addresses, and \"peers\": per "
                         "connection the peer id, address, connected-since (microseconds since the Unix epoch), "
                         "admitted, frames and bytes sent and received, frames dropped before sending, and the ping round-trip times rtt-last-us "
                         "and rtt-smoothed-us (absent until the first ping), and QUIC's view of the link: "
                         "delivery-rate-bps, cwnd-bytes, bytes-in-flight, srtt-us and window-full-sends");
  constexpr auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING);
  g_object_class_install_property(
      object_class, PROP_ADAPTIVE_BITRATE,
      g_param_spec_boolean("adaptive-bitrate", "Adaptive bit rate",
                           "Set the upstream encoder's \"bitrate\" to what the slowest admitted peer's link carries, "
                           "between min-bitrate and max-bitrate",
                           FALSE, flags));
  g_object_class_install_property(
      object_class, PROP_MIN_BITRATE,
      g_param_spec_uint("min-bitrate", "Minimum bit rate", "Floor of the adaptive bit rate, kbit/s", 1, G_MAXUINT32 / 1000,
                        DEFAULT_MIN_BITRATE_KBPS, flags));
  g_object_class_install_property(
      object_class, PROP_MAX_BITRATE,
      g_param_spec_uint("max-bitrate", "Maximum bit rate",
                        "Ceiling of the adaptive bit rate, kbit/s (taken as min-bitrate when lower)", 1,
                        G_MAXUINT32 / 1000, DEFAULT_MAX_BITRATE_KBPS, flags));
  g_object_class_install_property(
      object_class, PROP_MAX_BURST,
      g_param_spec_uint("max-burst", "Maximum burst",
                        "With adaptive-bitrate, the longest the encoder's largest frame may take on the slowest link, "
                        "in milliseconds: the encoder's rate-control buffer (x264enc's vbv-buf-capacity) is kept to "
                        "what that link carries in that time; 0 leaves the buffer as the encoder has it",
                        0, MAX_BURST_LIMIT_MS, DEFAULT_MAX_BURST_MS, flags));
}

void class_init(gpointer klass, gpointer) {
  static GstStaticPadTemplate sink_template =
      GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(SINK_CAPS));
  P2pSinkType::begin_class_init(klass, "P2P video sink", "Sink/Video/Network",
                                "Sends encoded video frames to the discovered peers that have the same group secret",
                                &sink_template);
  auto* object_class = G_OBJECT_CLASS(klass);
  object_class->constructed = constructed;
  object_class->set_property = set_property;
  object_class->get_property = get_property;
  // Must follow the two accessor assignments: GObject rejects a readable or writable property
  // while the class has no matching accessor.
  install_properties(object_class);

  auto* base_class = GST_BASE_SINK_CLASS(klass);
  // GstBaseSink calls start before caps or buffers arrive, then set_caps and render as they come,
  // and stop at shutdown.
  base_class->start = start;
  base_class->stop = stop;
  base_class->set_caps = set_caps;
  base_class->render = render;
}

}  // namespace

GType p2p_sink_get_type() {
  return P2pSinkType::get_type(GST_TYPE_BASE_SINK, "P2pSink", class_init,
                               [] { GST_DEBUG_CATEGORY_INIT(p2psink_debug, "p2psink", 0, "P2P video sink"); });
}

bool register_p2psink(GstPlugin* plugin) {
  // With rank NONE, autoplugging passes the element over; a pipeline has to name it.
  return gst_element_register(plugin, "p2psink", GST_RANK_NONE, p2p_sink_get_type());
}

}  // namespace sorvane
