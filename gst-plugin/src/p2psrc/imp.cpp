#include "gst-plugin/src/p2psrc/imp.h"

#include <gst/base/gstpushsrc.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "gst-plugin/src/common/node_properties.h"
#include "gst-plugin/src/p2psrc/debug_category.h"
#include "gst-plugin/src/p2psrc/frames.h"
#include "gst-plugin/src/p2psrc/source_state.h"
#include "runtime/steady_now.h"

namespace sorvane {

GstDebugCategory* p2psrc_debug = nullptr;

}  // namespace sorvane

#define GST_CAT_DEFAULT sorvane::p2psrc_debug

namespace sorvane {
namespace {

using p2p::swarm_blocking::WaitOutcome;

// Every wait for a frame ends after this long at the latest, and then starts again.
constexpr auto WAIT_LIMIT = std::chrono::seconds(5);
// Target of the networking library's log lines that the element itself writes.
constexpr const char* LOG_TARGET = "p2psrc";

struct P2pSrc {
  GstPushSrc parent;
  SourceState* state;
};
struct P2pSrcClass {
  GstPushSrcClass parent_class;
};

GstPushSrcClass* parent_class = nullptr;

enum Property : guint {
  PROP_JITTER_BUFFER = FIRST_OWN_PROPERTY,
  PROP_STATS,
};

SourceState& state_of(gpointer object) { return *reinterpret_cast<P2pSrc*>(object)->state; }

void set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto& state = state_of(object);
  std::lock_guard lock(state.settings_lock);
  if (set_node_property(state.settings.node, id, value)) return;
  if (id == PROP_JITTER_BUFFER) {
    state.settings.jitter_buffer = g_value_get_uint(value);
    return;
  }
  G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

GstStructure* make_stats(SourceState& state) {
  const auto& stats = state.stats;
  auto load = [](const std::atomic<uint64_t>& counter) { return counter.load(std::memory_order_relaxed); };
  GstStructure* structure = gst_structure_new(
      "p2psrc-stats", "frames-received", G_TYPE_UINT64, load(stats.total_frames), "bytes-received", G_TYPE_UINT64,
      load(stats.bytes), "too-late-drops", G_TYPE_UINT64, stats.too_late_total(), "out-of-order", G_TYPE_UINT64,
      stats.out_of_order_total(), "overflows", G_TYPE_UINT64, load(stats.overflows), "frames-waiting", G_TYPE_UINT,
      static_cast<guint>(state.jitter_buffer.held()), nullptr);
  std::lock_guard lock(state.state_lock);
  const auto& node = state.node;
  gst_structure_set(structure, "frames-queued", G_TYPE_UINT, node ? static_cast<guint>(node->receiver->len()) : 0u,
                    nullptr);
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
  if (get_node_property(state.settings.node, id, value)) return;
  if (id == PROP_JITTER_BUFFER) {
    g_value_set_uint(value, state.settings.jitter_buffer.value_or(0));
    return;
  }
  G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

gboolean start(GstBaseSrc* src) {
  auto& state = state_of(src);
  SourceSettings settings;
  {
    std::lock_guard lock(state.settings_lock);
    settings = state.settings;
  }
  auto* element = GST_ELEMENT(src);
  if (!settings.node.group_secret) {
    post_element_failure(element, MISSING_GROUP_SECRET);
    return false;
  }
  std::lock_guard lock(state.state_lock);
  if (state.node) {
    post_element_failure(element, "already started");
    return false;
  }
  auto handle = start_element_node(element, p2psrc_debug, LOG_TARGET, settings.node);
  if (!handle) {
    post_element_failure(element, handle.error());
    return false;
  }
  auto shared_handle = std::make_shared<p2p::swarm_blocking::NodeHandle>(std::move(*handle));
  auto receiver = std::make_shared<p2p::swarm_blocking::FrameReceiver>(shared_handle->frame_receiver());
  auto peers = std::make_unique<PeerMessageForwarder>(element, shared_handle->peer_notifications());
  state.node = RunningNode{std::move(shared_handle), std::move(receiver), std::move(peers)};
  GST_INFO_OBJECT(src, "Started");

  int64_t unset = SourceState::NO_CLOCK_ORIGIN;
  state.clock_origin_ns.compare_exchange_strong(unset, rt::steady_now_ns());
  state.reorder_capacity.store(settings.jitter_buffer.value_or(0));
  return true;
}

gboolean stop(GstBaseSrc* src) {
  auto& state = state_of(src);
  std::lock_guard lock(state.state_lock);
  auto node = std::exchange(state.node, std::nullopt);
  if (!node) {
    post_element_failure(GST_ELEMENT(src), "already stopped");
    return false;
  }
  node->peers.reset();
  node->handle->stop();
  GST_INFO_OBJECT(src, "Stopped");
  return true;
}

gboolean unlock(GstBaseSrc* src) {
  GST_DEBUG_OBJECT(src, "UNLOCK");
  auto& state = state_of(src);
  std::lock_guard lock(state.unlock_lock);
  state.wait_token.cancel();
  return true;
}

gboolean unlock_stop(GstBaseSrc* src) {
  GST_DEBUG_OBJECT(src, "UNLOCK_STOP");
  auto& state = state_of(src);
  std::lock_guard lock(state.unlock_lock);
  state.wait_token = rt::CancellationToken();
  return true;
}

GstFlowReturn create(GstPushSrc* push_src, GstBuffer** out) {
  auto* src = GST_BASE_SRC(push_src);
  auto& state = state_of(src);
  rt::CancellationToken token;
  {
    std::lock_guard lock(state.unlock_lock);
    token = state.wait_token;
  }
  std::shared_ptr<p2p::swarm_blocking::NodeHandle> handle;
  std::shared_ptr<p2p::swarm_blocking::FrameReceiver> receiver;
  {
    std::lock_guard lock(state.state_lock);
    if (!state.node) return GST_FLOW_ERROR;
    handle = state.node->handle;
    receiver = state.node->receiver;
  }
  GST_DEBUG_OBJECT(src, "Waiting for frame");
  for (;;) {
    WaitOutcome outcome = handle->wait_frame(*receiver, WAIT_LIMIT, token);
    switch (outcome.kind) {
      case WaitOutcome::Kind::TimedOut:
        GST_DEBUG_OBJECT(src, "Frame wait timeout");
        break;
      case WaitOutcome::Kind::Overflowed:
        state.stats.overflows.fetch_add(outcome.missed, std::memory_order_relaxed);
        GST_DEBUG_OBJECT(src, "Receive overflow of: %" G_GUINT64_FORMAT, outcome.missed);
        break;
      case WaitOutcome::Kind::Cancelled:
        GST_DEBUG_OBJECT(src, "Frame wait cancelled");
        return GST_FLOW_FLUSHING;
      case WaitOutcome::Kind::Closed:
        GST_ERROR_OBJECT(src, "Recv failed: %s",
                         rt::broadcast::describe(rt::broadcast::RecvError{rt::broadcast::RecvErrorKind::Closed}).c_str());
        return GST_FLOW_ERROR;
      case WaitOutcome::Kind::Frame:
        if (GstBuffer* buffer = handle_frame(src, state, *outcome.frame)) {
          *out = buffer;
          return GST_FLOW_OK;
        }
        break;
    }
  }
}

void constructed(GObject* object) {
  G_OBJECT_CLASS(parent_class)->constructed(object);
  auto* src = GST_BASE_SRC(object);
  gst_base_src_set_format(src, GST_FORMAT_TIME);
  gst_base_src_set_do_timestamp(src, true);
  gst_base_src_set_live(src, true);
}

void finalize(GObject* object) {
  delete reinterpret_cast<P2pSrc*>(object)->state;
  G_OBJECT_CLASS(parent_class)->finalize(object);
}

void instance_init(GTypeInstance* instance, gpointer) { reinterpret_cast<P2pSrc*>(instance)->state = new SourceState(); }

void install_properties(GObjectClass* object_class) {
  install_node_properties(object_class);
  constexpr auto READ_WRITE = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(
      object_class, PROP_JITTER_BUFFER,
      g_param_spec_uint("jitter-buffer", "Jitter buffer",
                        "Max frames to store to jitter buffer which allows sorting out of order frames. 0 means "
                        "buffer is off. Defaults to 0.",
                        0, G_MAXUINT32, 0, READ_WRITE));
  g_object_class_install_property(
      object_class, PROP_STATS,
      g_param_spec_boxed("stats", "Statistics",
                         "Receive counters (frames, bytes, too-late drops, out-of-order, overflows), frames waiting "
                         "in the jitter buffer, frames received but not yet pushed, admitted peers, the local peer "
                         "id and listen addresses",
                         GST_TYPE_STRUCTURE, static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
}

void class_init(gpointer klass, gpointer) {
  parent_class = static_cast<GstPushSrcClass*>(g_type_class_peek_parent(klass));
  auto* object_class = G_OBJECT_CLASS(klass);
  object_class->constructed = constructed;
  object_class->finalize = finalize;
  object_class->set_property = set_property;
  object_class->get_property = get_property;
  install_properties(object_class);

  auto* element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_set_static_metadata(element_class, "Velmora P2p video source", "Source/Video",
                                        "Receives encoded video frames from discovered peer that has same group secret",
                                        "p2pvideo developers <p2pvideo@localhost>");
  static GstStaticPadTemplate src_template =
      GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
  gst_element_class_add_static_pad_template(element_class, &src_template);

  auto* base_class = GST_BASE_SRC_CLASS(klass);
  base_class->start = start;
  base_class->stop = stop;
  base_class->unlock = unlock;
  base_class->unlock_stop = unlock_stop;
  GST_PUSH_SRC_CLASS(klass)->create = create;
}

}  // namespace

GType p2p_src_get_type() {
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    GST_DEBUG_CATEGORY_INIT(p2psrc_debug, "p2psrc", 0, "Velmora P2P Video Source");
    GType registered = g_type_register_static_simple(GST_TYPE_PUSH_SRC, "Sorvane", sizeof(P2pSrcClass), class_init,
                                                     sizeof(P2pSrc), instance_init, GTypeFlags(0));
    g_once_init_leave(&type, registered);
  }
  return type;
}

bool register_p2psrc(GstPlugin* plugin) {
  return gst_element_register(plugin, "p2psrc", GST_RANK_NONE, p2p_src_get_type());
}

}  // namespace sorvane
