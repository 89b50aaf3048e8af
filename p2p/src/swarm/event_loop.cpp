#include "p2p/src/swarm/event_loop.h"

#include <memory>
#include <random>
#include <stop_token>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/log/logger.h"
#include "runtime/overloaded.h"

namespace p2p::swarm {
namespace {

constexpr std::string_view TARGET = "p2p::swarm";
constexpr auto DRAIN_WINDOW = std::chrono::milliseconds(100);
// How long a stopping node waits for its admitted peers to read the frames already published: enough
// for a few round trips and the frames of the last second on a slow link, short enough for a stop.
constexpr auto DELIVERY_LIMIT = std::chrono::seconds(1);

// A fair coin for choosing between the stop token and a ready event.
bool coin_flip() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return (generator() & 1) != 0;
}

std::string describe_event(const NodeSwarm::Event& event) {
  return std::visit(rt::Overloaded{
                        [](const netstack::swarm::BehaviourEvent<NodeEvent>& output) {
                          return std::visit([](const auto& member) { return member.to_string(); }, output.event);
                        },
                        [](const auto& notification) { return netstack::swarm::to_string(notification); },
                    },
                    event);
}

void dispatch(Node& node, NodeSwarm::Event event) {
  if (auto* added = std::get_if<netstack::swarm::NewListenAddr>(&event)) node.listen_addresses()->add(added->address);
  if (auto* expired = std::get_if<netstack::swarm::ExpiredListenAddr>(&event))
    node.listen_addresses()->remove(expired->address);
  auto* output = std::get_if<netstack::swarm::BehaviourEvent<NodeEvent>>(&event);
  if (output) {
    if (auto* mdns = std::get_if<NodeBehaviour::MDNS>(&output->event)) {
      if (mdns->kind == netstack::mdns::MdnsEventKind::Discovered) {
        node.behaviour().peer_dial().on_discovered(mdns->peers);
      } else {
        node.behaviour().peer_dial().on_expired(mdns->peers);
      }
      return;
    }
    if (auto* ping = std::get_if<NodeBehaviour::PING>(&output->event); ping && ping->result) {
      node.behaviour().data().peer_stats()->record_rtt(
          ping->connection, std::chrono::duration_cast<std::chrono::microseconds>(*ping->result));
    }
    if (auto* auth = std::get_if<NodeBehaviour::AUTH>(&output->event)) {
      if (auth->result && *auth->result == group_auth::AuthResult::ValidAuth) {
        P2P_INFO(TARGET, "Valid auth, allowing connection", field("peer", auth->peer));
        node.behaviour().data().allow_stream(auth->peer, auth->connection);
        node.behaviour().peer_state().on_authenticated(auth->peer, auth->connection);
        return;
      }
      if (auth->result && *auth->result == group_auth::AuthResult::RejectedAuth)
        node.behaviour().data().deny_stream(auth->peer, auth->connection);
    }
  }
  P2P_DEBUG(TARGET, "", field("event", describe_event(event)));
}

// Lets every admitted connection send what was published before the stop, up to DELIVERY_LIMIT; the
// events that arrive meanwhile are handled as usual.
asio::awaitable<void> deliver_published(Node& node) {
  auto& data = node.behaviour().data();
  data.drain();
  if (data.drained()) co_return;
  // Shared with the timer's handler, which still runs after an early end cancels it.
  auto limit_reached = std::make_shared<bool>(false);
  asio::steady_timer limit(co_await asio::this_coro::executor, DELIVERY_LIMIT);
  limit.async_wait([limit_reached, &node](std::error_code cancelled) {
    if (cancelled) return;
    *limit_reached = true;
    node.swarm().wake();
  });
  while (auto event =
             co_await node.swarm().next_event_or([&](bool) { return *limit_reached || data.drained(); }))
    dispatch(node, std::move(*event));
  if (!data.drained()) P2P_INFO(TARGET, "Stopping before every peer read the frames published");
}

asio::awaitable<void> shut_down(Node& node) {
  co_await deliver_published(node);
  const auto peers = node.swarm().connected_peers();
  P2P_INFO(TARGET, "Shutdown, connected peers: " + std::to_string(peers.size()));
  node.behaviour().peer_dial().stop_dialing();
  for (const auto& peer : peers) (void)node.swarm().close_peer(peer);
  if (peers.empty()) co_return;

  // The closings have to reach the peers and the modules (peer state publishes its disconnections).
  bool window_over = false;
  asio::steady_timer window(co_await asio::this_coro::executor, DRAIN_WINDOW);
  window.async_wait([&](std::error_code) {
    window_over = true;
    node.swarm().wake();
  });
  while (co_await node.swarm().next_event_or([&](bool) { return window_over; })) {
  }
  P2P_INFO(TARGET, "Graceful shutdown complete");
}

}  // namespace

asio::awaitable<void> run_event_loop(Node& node, rt::CancellationToken stop) {
  bool stopping = false;
  // A stop callback rather than an asynchronous wait: its destructor (when this loop ends) waits for a
  // callback still running on the cancelling thread, so the loop's io_context outlives that thread's
  // post; an asynchronous wait would release its work guard on that thread after the post, possibly
  // after the node thread had already destroyed the io_context.
  auto executor = co_await asio::this_coro::executor;
  std::stop_callback on_stop(stop.stop_token(), [&, executor] {
    asio::post(executor, [&] {
      stopping = true;
      node.swarm().wake();
    });
  });
  // With both an event and the stop ready, either may go first, at even odds.
  auto stop_now = [&](bool event_ready) { return stopping && (!event_ready || coin_flip()); };
  while (auto event = co_await node.swarm().next_event_or(stop_now)) dispatch(node, std::move(*event));
  co_await shut_down(node);
}

}  // namespace p2p::swarm
