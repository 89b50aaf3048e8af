#pragma once
// The node lifecycle that p2psrc and p2psink share: the node properties under their own lock, a start
// from a snapshot of them, the errors it posts, a stop that joins nothing under a lock, and the node's
// fields of "stats". Each element adds its own per-run data (`Extra`) and its data path.
#include <gst/gst.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "gst-plugin/src/common/node_properties.h"
#include "gst-plugin/src/common/peer_messages.h"
#include "p2p/node_launch.h"

namespace sorvane {

// Which way an element moves data; it picks the error code of a node that cannot start.
enum class NodeDirection { Receive, Send };

// Posts the error of a failed start the way GStreamer applications read it: RESOURCE/SETTINGS for a
// missing or unusable setting, RESOURCE/OPEN_READ (Receive) or OPEN_WRITE (Send) for a node that
// cannot start; the error's own text as the message and the whole cause chain as the debug text.
void post_start_error(GstElement* element, NodeDirection direction, const p2p::LaunchError& error);
// Posts a lifecycle misuse ("already started", "already stopped"): RESOURCE/FAILED, no debug text.
void post_element_failure(GstElement* element, const std::string& text);

// A running node and the element's data of this run. A value; copies share the node.
template <class Extra>
struct RunningNode {
  std::shared_ptr<p2p::NodeHandle> handle;
  Extra extra;
};

// One element instance's node. Any thread; internally locked: the settings lock guards the
// properties, the state lock the running node, and the two are never held together. Start and stop
// come from GStreamer's state-change thread.
template <class Extra>
class ElementNode {
 public:
  // Makes this run's data from the started node; the hook it returns (may be empty) sees every peer
  // notification on the forwarder's thread before its message is posted.
  using MakeExtra = std::function<Extra(const std::shared_ptr<p2p::NodeHandle>&)>;
  using MakeHook = std::function<PeerNotificationHook(const Extra&)>;

  ElementNode(GstDebugCategory* category, const char* log_target, NodeDirection direction)
      : category_(category), log_target_(log_target), direction_(direction) {}

  // The node properties' set and get (see node_properties.h); false for ids that are not theirs.
  bool set_property(guint id, const GValue* value) {
    std::lock_guard lock(settings_lock_);
    return set_node_property(settings_, id, value);
  }
  bool get_property(guint id, GValue* value) const {
    std::lock_guard lock(settings_lock_);
    return get_node_property(settings_, id, value);
  }

  // Starts the node from the properties as they are now; on failure posts the error and returns false.
  bool start(GstElement* element, const MakeExtra& make_extra, const MakeHook& make_hook = {}) {
    NodeProperties settings;
    {
      std::lock_guard lock(settings_lock_);
      settings = settings_;
    }
    {
      std::lock_guard lock(state_lock_);
      if (started_) {
        post_element_failure(element, "already started");
        return false;
      }
    }
    auto launched = launch_from_properties(element, category_, log_target_, settings);
    if (!launched) {
      post_start_error(element, direction_, launched.error());
      return false;
    }
    auto handle = std::make_shared<p2p::NodeHandle>(std::move(launched->handle));
    Started started{RunningNode<Extra>{handle, make_extra(handle)}, nullptr};
    PeerNotificationHook hook = make_hook ? make_hook(started.running.extra) : PeerNotificationHook{};
    started.peers = std::make_unique<PeerMessageForwarder>(element, handle->peer_notifications(), std::move(hook));
    std::lock_guard lock(state_lock_);
    started_.emplace(std::move(started));
    return true;
  }

  // Stops the forwarder, then the node. The state lock is released before either is joined, so a bus
  // handler or a "stats" read on another thread never waits for a thread that waits for it.
  bool stop(GstElement* element) {
    std::optional<Started> started;
    {
      std::lock_guard lock(state_lock_);
      started = std::exchange(started_, std::nullopt);
    }
    if (!started) {
      post_element_failure(element, "already stopped");
      return false;
    }
    started->peers.reset();
    started->running.handle->stop();
    return true;
  }

  // The running node and this run's data, or nothing while stopped.
  std::optional<RunningNode<Extra>> running() const {
    std::lock_guard lock(state_lock_);
    if (!started_) return std::nullopt;
    return started_->running;
  }
  // This run's data alone, for a per-frame path that needs nothing else; nothing while stopped.
  std::optional<Extra> extra() const {
    std::lock_guard lock(state_lock_);
    if (!started_) return std::nullopt;
    return started_->running.extra;
  }

  // Appends what `more` adds from the running node (null while stopped), then the node's fields of
  // "stats" (see add_node_stats), all read while the run cannot end.
  void add_stats(GstStructure* stats,
                 const std::function<void(GstStructure*, const RunningNode<Extra>*)>& more) const {
    std::lock_guard lock(state_lock_);
    more(stats, started_ ? &started_->running : nullptr);
    add_node_stats(stats, started_ ? started_->running.handle.get() : nullptr,
                   started_ ? started_->peers.get() : nullptr);
  }

 private:
  struct Started {
    RunningNode<Extra> running;
    std::unique_ptr<PeerMessageForwarder> peers;  // destroyed before the node stops
  };

  GstDebugCategory* const category_;
  const char* const log_target_;
  const NodeDirection direction_;

  mutable std::mutex settings_lock_;
  NodeProperties settings_;

  mutable std::mutex state_lock_;
  std::optional<Started> started_;  // present exactly while started
};

}  // namespace sorvane
