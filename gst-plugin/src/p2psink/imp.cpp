#include "gst-plugin/src/p2psink/imp.h"

#include <gst/base/gstbasesink.h>
#include <gst/video/video.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "gst-plugin/src/common/node_properties.h"
#include "gst-plugin/src/common/payload_buffer.h"
#include "gst-plugin/src/p2psink/debug_category.h"
#include "gst-plugin/src/p2psink/sink_state.h"
#include "gst-plugin/src/p2psink/stream_meta.h"

namespace sorvane {

GstDebugCategory* p2psink_debug = nullptr;

}  // namespace sorvane

#define GST_CAT_DEFAULT sorvane::p2psink_debug

namespace sorvane {
namespace {

using p2p::peer_state::PeerNotification;

// Target of the networking library's log lines that the element itself writes.
constexpr const char* LOG_TARGET = "p2psink";

struct P2pSink {
  GstBaseSink parent;
  SinkState* state;
};
struct P2pSinkClass {
  GstBaseSinkClass parent_class;
};

GstBaseSinkClass* parent_class = nullptr;

enum Property : guint {
  PROP_STATS = FIRST_OWN_PROPERTY,
};

SinkState& state_of(gpointer object) { return *reinterpret_cast<P2pSink*>(object)->state; }

void set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto& state = state_of(object);
  std::lock_guard lock(state.settings_lock);
  if (!set_node_property(state.settings, id, value)) G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

GstStructure* make_stats(SinkState& state) {
  const auto& stats = state.stats;
  auto load = [](const std::atomic<uint64_t>& counter) { return counter.load(std::memory_order_relaxed); };
  GstStructure* structure = gst_structure_new(
      "p2psink-stats", "frames-sent", G_TYPE_UINT64, load(stats.frames_sent), "bytes-sent", G_TYPE_UINT64,
      load(stats.bytes_sent), "frames-dropped", G_TYPE_UINT64, load(stats.frames_dropped), "metadata-sent",
      G_TYPE_UINT64, load(stats.metadata_sent), nullptr);
  std::lock_guard lock(state.state_lock);
  const auto& node = state.node;
  gst_structure_set(structure, "frames-skipped-by-peers", G_TYPE_UINT64,
                    node ? node->handle->outgoing_frames_skipped() : uint64_t{0}, nullptr);
  add_node_stats(structure, node ? node->handle.get() : nullptr, node ? node->peers.get() : nullptr);
  return structure;
}

void get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto& state = state_of(object);
  if (id == PROP_STATS) {
    g_value_take_boxed(value, make_stats(state));
    return;
  }
  std::lock_guard lock(state.settings_lock);
  if (!get_node_property(state.settings, id, value)) G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

// Asks upstream for a key frame that carries the parameter sets, so that a receiver can start decoding
// at once. Any thread; the event travels upstream only.
void request_key_unit(GstBaseSink* sink) {
  static std::atomic<guint> requests{0};
  GstEvent* event = gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, ++requests);
  if (!gst_pad_push_event(GST_BASE_SINK_PAD(sink), event)) GST_DEBUG_OBJECT(sink, "Key unit request not handled");
}

std::shared_ptr<FramePublisher> publisher_of(SinkState& state) {
  std::lock_guard lock(state.state_lock);
  return state.node ? state.node->publisher : nullptr;
}

gboolean start(GstBaseSink* sink) {
  auto& state = state_of(sink);
  NodeProperties settings;
  {
    std::lock_guard lock(state.settings_lock);
    settings = state.settings;
  }
  auto* element = GST_ELEMENT(sink);
  if (!settings.group_secret) {
    post_element_failure(element, MISSING_GROUP_SECRET);
    return false;
  }
  std::lock_guard lock(state.state_lock);
  if (state.node) {
    post_element_failure(element, "already started");
    return false;
  }
  auto handle = start_element_node(element, p2psink_debug, LOG_TARGET, settings);
  if (!handle) {
    post_element_failure(element, handle.error());
    return false;
  }
  auto node = std::make_unique<p2p::swarm_blocking::NodeHandle>(std::move(*handle));
  auto publisher = std::make_shared<FramePublisher>(node->frame_sender(), state.stats);
  // A peer admitted after the caps gets the metadata again and a key frame soon after, so that it can
  // start decoding without waiting for the next periodic key frame.
  auto on_peer = [sink, publisher](const PeerNotification& notification) {
    if (notification.kind != PeerNotification::Kind::Connected) return;
    if (publisher->republish_meta()) request_key_unit(sink);
  };
  auto peers = std::make_unique<PeerMessageForwarder>(GST_ELEMENT(sink), node->peer_notifications(), on_peer);
  state.node = RunningSink{std::move(node), std::move(publisher), std::move(peers)};
  GST_INFO_OBJECT(sink, "Started");
  return true;
}

gboolean stop(GstBaseSink* sink) {
  auto& state = state_of(sink);
  std::lock_guard lock(state.state_lock);
  auto node = std::exchange(state.node, std::nullopt);
  if (!node) {
    post_element_failure(GST_ELEMENT(sink), "already stopped");
    return false;
  }
  node->peers.reset();
  node->handle->stop();
  GST_INFO_OBJECT(sink, "Stopped");
  return true;
}

gboolean set_caps(GstBaseSink* sink, GstCaps* caps) {
  auto meta = video_meta_from_caps(caps);
  if (!meta) {
    GST_WARNING_OBJECT(sink, "Caps without a known codec: %" GST_PTR_FORMAT, static_cast<void*>(caps));
    return false;
  }
  auto publisher = publisher_of(state_of(sink));
  if (!publisher) return false;
  GST_DEBUG_OBJECT(sink, "Publishing metadata for %" GST_PTR_FORMAT, static_cast<void*>(caps));
  if (!publisher->publish_meta(std::move(*meta))) GST_WARNING_OBJECT(sink, "Metadata not published");
  request_key_unit(sink);
  return true;
}

GstFlowReturn render(GstBaseSink* sink, GstBuffer* buffer) {
  auto publisher = publisher_of(state_of(sink));
  if (!publisher) return GST_FLOW_FLUSHING;
  auto payload = view_buffer(buffer);
  if (!payload) {
    GST_WARNING_OBJECT(sink, "Buffer not readable, frame dropped");
    publisher->count_dropped();
    return GST_FLOW_OK;
  }
  publisher->publish_frame(std::move(*payload));
  return GST_FLOW_OK;
}

void constructed(GObject* object) {
  G_OBJECT_CLASS(parent_class)->constructed(object);
  // A live sender gains nothing from waiting for each buffer's running time: frames leave as soon as
  // they are encoded, and the receiver's pipeline does its own timing.
  gst_base_sink_set_sync(GST_BASE_SINK(object), FALSE);
}

void finalize(GObject* object) {
  delete reinterpret_cast<P2pSink*>(object)->state;
  G_OBJECT_CLASS(parent_class)->finalize(object);
}

void instance_init(GTypeInstance* instance, gpointer) { reinterpret_cast<P2pSink*>(instance)->state = new SinkState(); }

void install_properties(GObjectClass* object_class) {
  install_node_properties(object_class);
  g_object_class_install_property(
      object_class, PROP_STATS,
      g_param_spec_boxed("stats", "Statistics",
                         "Send counters (frames, bytes, dropped frames, metadata frames, frames skipped by peers that "
                         "fell behind), admitted peers, the local peer id and listen addresses",
                         GST_TYPE_STRUCTURE, static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
}

void class_init(gpointer klass, gpointer) {
  parent_class = static_cast<GstBaseSinkClass*>(g_type_class_peek_parent(klass));
  auto* object_class = G_OBJECT_CLASS(klass);
  object_class->constructed = constructed;
  object_class->finalize = finalize;
  object_class->set_property = set_property;
  object_class->get_property = get_property;
  install_properties(object_class);

  auto* element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_set_static_metadata(element_class, "P2P video sink", "Sink/Video/Network",
                                        "Sends encoded video frames to the discovered peers that have the same group "
                                        "secret",
                                        "p2pvideo developers <p2pvideo@localhost>");
  static GstStaticPadTemplate sink_template =
      GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(SINK_CAPS));
  gst_element_class_add_static_pad_template(element_class, &sink_template);

  auto* base_class = GST_BASE_SINK_CLASS(klass);
  base_class->start = start;
  base_class->stop = stop;
  base_class->set_caps = set_caps;
  base_class->render = render;
}

}  // namespace

GType p2p_sink_get_type() {
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    GST_DEBUG_CATEGORY_INIT(p2psink_debug, "p2psink", 0, "P2P video sink");
    GType registered = g_type_register_static_simple(GST_TYPE_BASE_SINK, "P2pSink", sizeof(P2pSinkClass), class_init,
                                                     sizeof(P2pSink), instance_init, GTypeFlags(0));
    g_once_init_leave(&type, registered);
  }
  return type;
}

bool register_p2psink(GstPlugin* plugin) {
  return gst_element_register(plugin, "p2psink", GST_RANK_NONE, p2p_sink_get_type());
}

}  // namespace sorvane
