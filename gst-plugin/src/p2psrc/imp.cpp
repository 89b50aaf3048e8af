/*
 * Implements a live push source: start launches the node and prepares a run, create waits for
 * received frames and lets handle_frame turn them into buffers, and stop ends the node. Everything
 * works on one SourceState per element, shared between the threads that use the properties and the
 * streaming thread, with atomics and short locks around the shared parts. The settings declared
 * here are read once in start, so a change takes effect at the next start. unlock breaks a wait in
 * create by cancelling a token, and unlock_stop puts a fresh one in its place.
 */
#include "gst-plugin/src/p2psrc/imp.h"

#include <gst/base/gstpushsrc.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "gst-plugin/src/common/element_class.h"
#include "gst-plugin/src/p2psrc/debug_category.h"
#include "gst-plugin/src/p2psrc/frames.h"
#include "gst-plugin/src/p2psrc/source_state.h"
#include "runtime/steady_now.h"

namespace sorvane {

// Null until the element type is registered, which creates the category.
GstDebugCategory* p2psrc_debug = nullptr;

}  // namespace sorvane

// The GST_*_OBJECT macros below log to the category this names, so it must be defined before their
// first use.
#define GST_CAT_DEFAULT sorvane::p2psrc_debug

namespace sorvane {
namespace {

// Every wait for a frame ends after this long at the latest, and then starts again.
constexpr auto WAIT_LIMIT = std::chrono::seconds(5);

using P2pSrcType = ElementType<GstPushSrc, GstPushSrcClass, SourceState>;

// The node's property code sees each id first, in both set_property and get_property. These ids
// start at FIRST_OWN_PROPERTY so that they do not collide with the ones it handles.
enum Property : guint {
  PROP_JITTER_BUFFER = FIRST_OWN_PROPERTY,
  PROP_STATS,
  PROP_SENDER,
  PROP_SENDER_TIMEOUT,
};

SourceState& state_of(gpointer object) { return P2pSrcType::state_of(object); }

// Stores settings without touching a run in progress. The numbers are atomics; the string needs
// sender_lock, because start and get_property may read it from another thread. A null string is
// stored as "", which means any sender.
void set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto& state = state_of(object);
  if (state.node.set_property(id, value)) return;
  switch (id) {
    case PROP_JITTER_BUFFER: state.jitter_buffer_setting.store(g_value_get_uint(value)); return;
    case PROP_SENDER_TIMEOUT: state.sender_timeout_ms.store(g_value_get_uint(value)); return;
    case PROP_SENDER: {
      const char* text = g_value_get_string(value);
      std::lock_guard lock(state.sender_lock);
      state.sender_setting = text == nullptr ? "" : text;
      return;
    }
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// Builds a new structure that the caller owns. Each counter is loaded on its own while frames may
// still arrive, so the values need not belong to the same instant.
GstStructure* make_stats(SourceState& state) {
  const auto& stats = state.stats;
  auto load = [](const std::atomic<uint64_t>& counter) { return counter.load(std::memory_order_relaxed); };
  // The arguments are variadic, so each value must have exactly the width of the type named before
  // it. That is why held(), a size_t, is cast to guint, and why the list must end with nullptr.
  GstStructure* structure = gst_structure_new(
      "p2psrc-stats", "frames-received", G_TYPE_UINT64, load(stats.total_frames), "bytes-received", G_TYPE_UINT64,
      load(stats.bytes), "too-late-drops", G_TYPE_UINT64, stats.too_late_total(), "out-of-order", G_TYPE_UINT64,
      stats.out_of_order_total(), "duplicates", G_TYPE_UINT64, load(stats.reorder.duplicates), "overflows",
      G_TYPE_UINT64, load(stats.overflows), "frames-waiting", G_TYPE_UINT,
      static_cast<guint>(state.jitter_buffer.held()), nullptr);
  const auto& follow = state.follow_counters;
  // Kept in a local so that the text outlives the call below, which copies it.
  const std::string followed = state.follower.followed_sender();
  gst_structure_set(structure, "followed-sender", G_TYPE_STRING, followed.c_str(), "other-sender-drops",
                    G_TYPE_UINT64, load(follow.other_sender_drops), "before-key-frame-drops", G_TYPE_UINT64,
                    load(follow.before_key_frame_drops), "sender-switches", G_TYPE_UINT64, load(follow.switches),
                    "unsupported-codecs", G_TYPE_UINT64, load(follow.unsupported_codecs), "buffer-restarts",
                    G_TYPE_UINT64, load(follow.buffer_restarts), nullptr);
  // The callback gets null when no node is running; the queue length is then reported as 0, so the
  // field is present in both cases.
  state.node.add_stats(structure, [](GstStructure* stats, const RunningNode<SourceRun>* running) {
    const guint queued = running ? static_cast<guint>(running->extra->len()) : 0u;
    gst_structure_set(stats, "frames-queued", G_TYPE_UINT, queued, nullptr);
  });
  return structure;
}

void get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto& state = state_of(object);
  if (id == PROP_STATS) {
    // Hands the structure over to the value without a copy; it must not be freed here.
    g_value_take_boxed(value, make_stats(state));
    return;
  }
  if (state.node.get_property(id, value)) return;
  switch (id) {
    case PROP_JITTER_BUFFER: g_value_set_uint(value, state.jitter_buffer_setting.load()); return;
    case PROP_SENDER_TIMEOUT: g_value_set_uint(value, state.sender_timeout_ms.load()); return;
    case PROP_SENDER: {
      std::lock_guard lock(state.sender_lock);
      // The value takes its own copy of the text, made while the lock still keeps set_property
      // from replacing it.
      g_value_set_string(value, state.sender_setting.c_str());
      return;
    }
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// The run's choice of sender from the properties; a "sender" that is not a peer id is posted as a
// settings error.
std::optional<FollowSettings> follow_settings(GstBaseSrc* src, SourceState& state) {
  FollowSettings settings;
  // Widened before the multiplication: in 32 bits, a timeout of 4295 ms or more would overflow
  // when turned into nanoseconds. For example, 2000 ms becomes 2,000,000,000 ns.
  settings.timeout_ns = uint64_t{state.sender_timeout_ms.load()} * 1'000'000;
  std::string sender;
  {
    // Only the copy is made under the lock. Posting the error below can run an application's bus
    // handler on this thread, and one that reads "sender" would deadlock if the lock were still
    // held.
    std::lock_guard lock(state.sender_lock);
    sender = state.sender_setting;
  }
  if (sender.empty()) return settings;
  auto peer = netstack::PeerId::from_base58(sender);
  if (!peer) {
    const std::string reason(netstack::describe(peer.error()));
    // The reason is passed as an argument to "%s" and not as the format, so a percent sign in it
    // does no harm.
    GST_ELEMENT_ERROR(src, RESOURCE, SETTINGS, ("%s", reason.c_str()), ("\"sender\": %s", reason.c_str()));
    return std::nullopt;
  }
  settings.sender = std::move(*peer);
  return settings;
}

// Reads and checks the settings before the node is started, so a bad "sender" fails the start with
// nothing to undo. The run state is reset last but still before returning, because the base class
// calls create only after start has succeeded.
gboolean start(GstBaseSrc* src) {
  auto& state = state_of(src);
  const uint32_t jitter_buffer = state.jitter_buffer_setting.load();
  std::optional<FollowSettings> follow = follow_settings(src, state);
  if (!follow) return false;
  // Makes the receiver that create waits on and whose length make_stats reports as frames-queued.
  auto make_receiver = [](const std::shared_ptr<p2p::NodeHandle>& handle) {
    return std::make_shared<p2p::FrameReceiver>(handle->frame_receiver());
  };
  // The forwarder is joined before the node stops, and the state outlives every run.
  auto make_hook = [&state](const SourceRun&) -> PeerNotificationHook {
    // Runs on another thread than create. Only disconnects are passed on, so that the follower can
    // give up a sender that has left; other notifications are ignored.
    return [&state](const p2p::peer_state::PeerNotification& notification) {
      if (notification.kind == p2p::peer_state::PeerNotification::Kind::Disconnected)
        state.follower.peer_disconnected(notification.connection.peer_id);
    };
  };
  if (!state.node.start(GST_ELEMENT(src), make_receiver, make_hook)) return false;
  GST_INFO_OBJECT(src, "Started");

  int64_t unset = SourceState::NO_CLOCK_ORIGIN;
  // Takes effect only while the origin is unset. The first start fixes it, and later starts keep
  // it, so times measured from it go on across runs.
  state.clock_origin_ns.compare_exchange_strong(unset, rt::steady_now_ns());
  state.begin_run(jitter_buffer, std::move(*follow));
  return true;
}

// A failed stop of the node is returned to the base class, and "Stopped" is logged only when it
// succeeded.
gboolean stop(GstBaseSrc* src) {
  if (!state_of(src).node.stop(GST_ELEMENT(src))) return false;
  GST_INFO_OBJECT(src, "Stopped");
  return true;
}

// Called from another thread while create may be blocked in wait_frame. Cancelling the token ends
// that wait at once instead of after up to WAIT_LIMIT, and create returns FLUSHING.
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
  // Replaced and not reset: a cancelled token left here would be copied by the next create, which
  // would then return FLUSHING again.
  state.wait_token = rt::CancellationToken();
  return true;
}

// Blocks until there is a buffer to push, a cancellation or an error. A timeout, an overflow or a
// frame without a buffer only starts the next wait, so one call may consume many frames.
GstFlowReturn create(GstPushSrc* push_src, GstBuffer** out) {
  auto* src = GST_BASE_SRC(push_src);
  auto& state = state_of(src);
  rt::CancellationToken token;
  {
    // The lock covers only the copy of the token. Holding it during the wait would block unlock,
    // the very call that has to end the wait.
    std::lock_guard lock(state.unlock_lock);
    token = state.wait_token;
  }
  auto running = state.node.running();
  // Without a running node there is nothing to wait on. The references taken below point into
  // `running`, which therefore stays in scope for the whole loop.
  if (!running) return GST_FLOW_ERROR;
  const std::shared_ptr<p2p::NodeHandle>& handle = running->handle;
  p2p::FrameReceiver& receiver = *running->extra;
  GST_DEBUG_OBJECT(src, "Waiting for frame");
  for (;;) {
    p2p::WaitOutcome outcome = handle->wait_frame(receiver, WAIT_LIMIT, token);
    // A break in these cases leaves the switch, not the loop, and so leads to the next wait.
    switch (outcome.kind) {
      case rt::broadcast::WaitKind::TimedOut:
        GST_DEBUG_OBJECT(src, "Frame wait timeout");
        break;
      case rt::broadcast::WaitKind::Overflowed:
        // Adds the number of frames missed, not the number of overflows: one outcome that missed
        // 12 frames adds 12.
        state.stats.overflows.fetch_add(outcome.missed, std::memory_order_relaxed);
        GST_DEBUG_OBJECT(src, "Receive overflow of: %" G_GUINT64_FORMAT, outcome.missed);
        break;
      case rt::broadcast::WaitKind::Cancelled:
        GST_DEBUG_OBJECT(src, "Frame wait cancelled");
        return GST_FLOW_FLUSHING;
      case rt::broadcast::WaitKind::Closed: {
        const std::string reason =
            rt::broadcast::describe(rt::broadcast::RecvError{rt::broadcast::RecvErrorKind::Closed});
        GST_ERROR_OBJECT(src, "Recv failed: %s", reason.c_str());
        // Posts the failure on the bus, so that the application learns the reason and not just
        // that the stream ended with an error.
        GST_ELEMENT_ERROR(src, RESOURCE, READ, ("Recv failed: %s", reason.c_str()), (nullptr));
        return GST_FLOW_ERROR;
      }
      case rt::broadcast::WaitKind::Item:
        // Null is normal here: metadata, an ignored frame, or video that is dropped or held back
        // for reordering. Returning OK needs a buffer, so the loop goes on. Otherwise ownership
        // passes to the caller through `out`.
        if (GstBuffer* buffer = handle_frame(src, state, *outcome.item)) {
          *out = buffer;
          return GST_FLOW_OK;
        }
        break;
    }
  }
}

// Runs the parent's constructed first, then sets up the base class. Being live, the source
// produces nothing in PAUSED; time format and do-timestamp let the base class stamp buffers on
// arrival, as handle_frame sets no timestamps.
void constructed(GObject* object) {
  G_OBJECT_CLASS(P2pSrcType::parent_class())->constructed(object);
  auto* src = GST_BASE_SRC(object);
  gst_base_src_set_format(src, GST_FORMAT_TIME);
  gst_base_src_set_do_timestamp(src, true);
  gst_base_src_set_live(src, true);
}

void install_properties(GObjectClass* object_class) {
  install_node_properties(object_class);
  // G_PARAM_STATIC_STRINGS makes GLib keep the pointers instead of copying, so names and
  // descriptions must be string literals or live as long.
  constexpr auto READ_WRITE = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(
      object_class, PROP_JITTER_BUFFER,
      g_param_spec_uint("jitter-buffer", "Jitter buffer",
                        "Max frames to store to jitter buffer which allows sorting out of order frames. 0 means "
                        "buffer is off. Defaults to 0.",
                        0, G_MAXUINT32, 0, READ_WRITE));
  g_object_class_install_property(
      object_class, PROP_SENDER,
      g_param_spec_string("sender", "Sender",
                          "Peer id of the only sender whose frames are pushed. Empty means any: the first sender "
                          "whose metadata arrives is followed, and when it disconnects or falls silent, the next "
                          "one whose metadata is known. Read at start.",
                          "", READ_WRITE));
  g_object_class_install_property(
      object_class, PROP_SENDER_TIMEOUT,
      g_param_spec_uint("sender-timeout", "Sender timeout",
                        "Milliseconds without a frame from the followed sender after which another sender is "
                        "followed, from its next key frame. 0 means never. Read at start.",
                        0, G_MAXUINT32, DEFAULT_SENDER_TIMEOUT_MS, READ_WRITE));
  install_stats_property(object_class, PROP_STATS,
                         "Receive counters (frames, bytes, too-late drops, out-of-order, duplicates, "
                         "overflows), frames waiting in the jitter buffer, frames received but not yet pushed, "
                         "the followed sender, frames of other senders dropped, frames dropped before a new "
                         "sender's key frame, sender switches, metadata with an unsupported codec, reordering "
                         "restarts, admitted peers, the local peer id and listen addresses, and \"peers\": per "
                         "connection the peer id, address, connected-since (microseconds since the Unix epoch), "
                         "admitted, frames and bytes received and sent, frames dropped before sending, and the ping round-trip times rtt-last-us "
                         "and rtt-smoothed-us (absent until the first ping), and QUIC's view of the link: "
                         "delivery-rate-bps, cwnd-bytes, bytes-in-flight, srtt-us and window-full-sends");
}

void class_init(gpointer klass, gpointer) {
  // The template allows ANY caps, since the actual ones are known only when metadata arrives.
  static GstStaticPadTemplate src_template =
      GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
  P2pSrcType::begin_class_init(klass, "Velmora P2p video source", "Source/Video",
                               "Receives encoded video frames from discovered peer that has same group secret",
                               &src_template);
  auto* object_class = G_OBJECT_CLASS(klass);
  object_class->constructed = constructed;
  object_class->set_property = set_property;
  object_class->get_property = get_property;
  install_properties(object_class);

  auto* base_class = GST_BASE_SRC_CLASS(klass);
  base_class->start = start;
  base_class->stop = stop;
  base_class->unlock = unlock;
  base_class->unlock_stop = unlock_stop;
  // create belongs to the push source class, whose version takes no offset or size, unlike the one
  // in GstBaseSrcClass.
  GST_PUSH_SRC_CLASS(klass)->create = create;
}

}  // namespace

// The lambda creates the debug category together with the type, so that logging works before the
// first element exists.
GType p2p_src_get_type() {
  return P2pSrcType::get_type(GST_TYPE_PUSH_SRC, "Sorvane", class_init,
                              [] { GST_DEBUG_CATEGORY_INIT(p2psrc_debug, "p2psrc", 0, "Velmora P2P Video Source"); });
}

bool register_p2psrc(GstPlugin* plugin) {
  // With rank NONE the element is not picked by autoplugging; a pipeline has to name it.
  return gst_element_register(plugin, "p2psrc", GST_RANK_NONE, p2p_src_get_type());
}

}  // namespace sorvane
