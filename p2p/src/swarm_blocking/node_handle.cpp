/*
 * Runs a built node on its own thread and gives other threads a handle to it. NodeHandle::start
 * takes the channel ends, counters and shared tables out of the node before moving it into the
 * thread; from then on the handle works through those objects and never touches the node. Stopping
 * cancels the token that run_event_loop watches and then joins the thread, which releases the node
 * before it ends.
 */
#include "p2p/node_handle.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "p2p/src/swarm/event_loop.h"
#include "p2p/src/peer_stats/table.h"
#include "p2p/src/swarm/node.h"
#include "runtime/log/logger.h"

namespace p2p {
namespace {

constexpr std::string_view TARGET = "p2p::swarm_blocking";

// The node is taken by reference and must outlive the coroutine, which thread_body ensures; the
// address and the token are values kept in the coroutine's frame.
asio::awaitable<void> node_task(swarm::Node& node, netstack::Multiaddr listen_address, rt::CancellationToken stop) {
  P2P_INFO(TARGET, "Listening on: " + listen_address.to_string());
  // A failure to listen is only logged: the loop runs on until it is stopped, and start does not
  // report it.
  if (auto listening = node.swarm().listen_on(listen_address); !listening)
    P2P_ERROR(TARGET, "listen on failed", field("error", listening.error()));
  P2P_DEBUG(TARGET, "Starting swarm event loop");
  co_await swarm::run_event_loop(node, std::move(stop));
}

// The event-loop thread: runs the node until its task ends, then releases it and its runtime.
void thread_body(swarm::Node node, netstack::Multiaddr listen_address, rt::CancellationToken stop) {
  // The reference stays valid when the node is moved, because the node holds its io_context
  // through a pointer.
  asio::io_context& io = node.io();
  asio::co_spawn(io, node_task(node, std::move(listen_address), std::move(stop)),
                 [&io](std::exception_ptr failure) {
                   if (failure) P2P_ERROR(TARGET, "event loop failed", field("error", "unexpected exception"));
                   // Makes io.run() return even if other work is still pending. An exception from
                   // the task ends up in the log, not in std::terminate.
                   io.stop();
                 });
  io.run();
  {
    // The node goes before the thread's last line: its connections are closed by then.
    swarm::Node released = std::move(node);
  }
  P2P_DEBUG(TARGET, "Swarm event loop thread stopped");
}

}  // namespace

rt::Expected<NodeHandle, rt::Error> NodeHandle::start(swarm::Node node, netstack::Multiaddr listen_address) {
  NodeHandle handle;
  handle.local_peer_ = node.local_peer_id();
  handle.listen_addresses_ = node.listen_addresses();
  auto& behaviour = node.behaviour();
  handle.incoming_frames_.emplace(behaviour.data().incoming_receiver());
  handle.outgoing_frames_.emplace(behaviour.data().outgoing_sender());
  handle.outgoing_counters_ = behaviour.data().outgoing_counters();
  handle.peer_stats_ = behaviour.data().peer_stats();
  // Kept inactive as a template, like the frame receiver: each caller gets an activated clone.
  handle.peer_notifications_.emplace(behaviour.peer_state().subscribe().deactivate());
  rt::CancellationToken stop_token;
  // std::thread throws when the system cannot start a thread. The thread and the NodeThread get
  // copies of one token, so cancelling the handle's copy has to reach the loop.
  try {
    handle.event_loop_thread_ =
        NodeThread(std::thread(thread_body, std::move(node), std::move(listen_address), stop_token), stop_token);
  } catch (const std::system_error& error) {
    return rt::unexpected(rt::Error("cannot start the node's thread", rt::Error(error.what())));
  }
  return handle;
}

NodeThread& NodeThread::operator=(NodeThread&& other) noexcept {
  if (this != &other) {
    // Assigning over a std::thread that is still joinable would terminate the program, so the old
    // thread is ended first.
    stop();
    thread_ = std::move(other.thread_);
    stop_ = std::move(other.stop_);
  }
  return *this;
}

// Does nothing without a running thread, so repeated calls are harmless. Otherwise it blocks
// through the graceful shutdown, which may wait up to a second for delivery and 100 ms for the
// closings. It must not be called on the node's own thread, which cannot join itself.
void NodeThread::stop() {
  if (!thread_.joinable()) return;
  stop_.cancel();
  thread_.join();
}

uint64_t NodeHandle::outgoing_frames_skipped() const {
  // Relaxed order is enough for a plain count that no other data depends on. The counters outlive
  // stop().
  return outgoing_counters_->skipped.load(std::memory_order_relaxed);
}

uint64_t NodeHandle::outgoing_frames_dropped() const {
  return outgoing_counters_->dropped.load(std::memory_order_relaxed);
}

uint64_t NodeHandle::outgoing_frames_written() const {
  return outgoing_counters_->written.load(std::memory_order_relaxed);
}

// Valid only before stop(), which empties the optional; the same holds for frame_sender and
// peer_notifications.
FrameReceiver NodeHandle::frame_receiver() const { return incoming_frames_->activate_cloned(); }

WaitOutcome NodeHandle::wait_frame(FrameReceiver& receiver, std::chrono::steady_clock::duration timeout,
                                   const rt::CancellationToken& cancel) const {
  return receiver.recv_until(rt::CancellationToken::deadline_after(timeout), cancel);
}

FrameSender NodeHandle::frame_sender() const { return *outgoing_frames_; }

std::vector<netstack::Multiaddr> NodeHandle::listen_addresses(std::chrono::steady_clock::duration timeout) const {
  return listen_addresses_->wait_for_any(timeout);
}

PeerNotifications NodeHandle::peer_notifications() const { return peer_notifications_->activate_cloned(); }

std::vector<PeerStats> NodeHandle::peer_stats() const {
  if (!peer_stats_) return {};
  return peer_stats_->snapshot();
}

// The channel ends are dropped only after the join, so they stay open while the node shuts down.
void NodeHandle::stop() {
  if (!event_loop_thread_.running()) return;
  event_loop_thread_.stop();
  incoming_frames_.reset();
  outgoing_frames_.reset();
  peer_notifications_.reset();
}

}  // namespace p2p
