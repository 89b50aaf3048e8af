#pragma once
// The blocking face of a running node, for callers on threads that must never wait on the node's
// asynchronous machinery directly (GStreamer's streaming and state-change threads, command-line tools).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "netstack/identity/peer_id.h"
#include "netstack/multiaddr/multiaddr.h"
#include "p2p/link_frame.h"
#include "p2p/peer_notification.h"
#include "p2p/peer_stats.h"
#include "runtime/broadcast.h"
#include "runtime/cancellation_token.h"
#include "runtime/error.h"
#include "runtime/expected.h"

namespace p2p {

namespace data_link {
struct OutgoingCounters;
}  // namespace data_link

namespace swarm {
class Node;
class ListenAddresses;
}  // namespace swarm
namespace peer_stats {
class PeerStatsTable;
}  // namespace peer_stats

using FrameReceiver = rt::broadcast::Receiver<data_link::LinkFrame>;
using FrameSender = rt::broadcast::Sender<data_link::LinkFrame>;
using PeerNotifications = rt::broadcast::Receiver<peer_state::PeerNotification>;
// What one wait_frame ended with: the channel's own outcome (Item, Overflowed with `missed`, Closed,
// TimedOut, Cancelled).
using WaitOutcome = rt::broadcast::WaitOutcome<data_link::LinkFrame>;

// The thread that runs a node's event loop and the token that ends it. Stopping cancels the token and
// joins; destroying or assigning over a running one stops it first. One owner thread.
class NodeThread {
 public:
  NodeThread() = default;
  NodeThread(std::thread thread, rt::CancellationToken stop) : thread_(std::move(thread)), stop_(std::move(stop)) {}
  NodeThread(NodeThread&&) noexcept = default;
  NodeThread& operator=(NodeThread&& other) noexcept;
  ~NodeThread() { stop(); }

  bool running() const { return thread_.joinable(); }
  // Cancels the stop token and waits until the thread has ended. Idempotent.
  void stop();

 private:
  std::thread thread_;
  rt::CancellationToken stop_;
};

// A node running on a thread of its own. Any thread may call frame_receiver, wait_frame,
// peer_notifications and peer_stats while it runs; start and stop (and the destructor) come from one
// owner thread.
class NodeHandle {
 public:
  // Starts `node` on a new thread: it listens on `listen_address` and runs its event loop until stop().
  // Fails only when the thread cannot be started; the node is released then.
  static rt::Expected<NodeHandle, rt::Error> start(swarm::Node node, netstack::Multiaddr listen_address);

  NodeHandle(NodeHandle&&) noexcept = default;
  // Stops the node this handle ran, as stop() does, and takes over `other`'s.
  NodeHandle& operator=(NodeHandle&&) noexcept = default;
  // Stops the node, as stop() does.
  ~NodeHandle() = default;

  const netstack::PeerId& local_peer_id() const { return *local_peer_; }

  // A receiving end of the incoming-frame channel that sees only frames published from now on.
  FrameReceiver frame_receiver() const;
  // Blocks the calling thread until the next frame of `receiver`, the timeout or `cancel`; when several
  // are ready, the one reported is chosen at random. Never call it on the node's own threads.
  WaitOutcome wait_frame(FrameReceiver& receiver, std::chrono::steady_clock::duration timeout,
                         const rt::CancellationToken& cancel) const;
  // A sending end of the outgoing-frame channel: what is published there goes to every admitted peer.
  FrameSender frame_sender() const;
  // Outgoing frames that some peer's connection skipped because it fell more than the channel's
  // capacity behind, counted once per connection; any thread.
  uint64_t outgoing_frames_skipped() const;
  // Outgoing frames that some peer's connection did not send because they would have arrived too late
  // (see PeerStats::frames_dropped, which also counts the skipped ones), counted once per connection;
  // any thread.
  uint64_t outgoing_frames_dropped() const;
  // Outgoing frames written whole into some peer's connection, counted once per connection; any thread.
  uint64_t outgoing_frames_written() const;
  // The addresses the node listens on, after waiting up to `timeout` for the first.
  std::vector<netstack::Multiaddr> listen_addresses(std::chrono::steady_clock::duration timeout) const;
  // A receiving end of the peer notifications (Connected, Disconnected) published from now on.
  PeerNotifications peer_notifications() const;
  // One entry per established connection, admitted or not, in connection order; a connection's entry
  // goes when it closes, so none remain once the node has stopped. Takes a short lock, never waits
  // for the node's thread.
  std::vector<PeerStats> peer_stats() const;

  // Cancels the node's stop token and waits until its thread has shut down and ended. Idempotent.
  void stop();

 private:
  NodeHandle() = default;

  std::optional<rt::broadcast::InactiveReceiver<data_link::LinkFrame>> incoming_frames_;
  std::optional<FrameSender> outgoing_frames_;
  std::optional<rt::broadcast::InactiveReceiver<peer_state::PeerNotification>> peer_notifications_;
  std::optional<netstack::PeerId> local_peer_;
  std::shared_ptr<swarm::ListenAddresses> listen_addresses_;
  std::shared_ptr<const data_link::OutgoingCounters> outgoing_counters_;
  std::shared_ptr<const peer_stats::PeerStatsTable> peer_stats_;
  // Last, so that it is the first member destroyed: the node has stopped before the channel ends go.
  NodeThread event_loop_thread_;
};

}  // namespace p2p
