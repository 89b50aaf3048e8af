/*
 * Builds a node step by step and defines how it is taken apart. The event loop's io_context and
 * the worker thread come first because the mDNS module, the transport and the swarm are given
 * their executors; the protocol modules and the transport follow, and the swarm finally takes them
 * all over. A step that fails returns its error at once, and the half-built node is then released
 * by the same destructor that ends a running one.
 */
#include "p2p/src/swarm/node.h"

#include <utility>

#include "netstack/quic/transport.h"
#include "runtime/run_and_wait.h"

namespace p2p::swarm {
namespace {

// An interface monitor that reports no interface: the mDNS module then opens no socket.
class NoInterfaces final : public netstack::mdns::InterfaceMonitor {
 public:
  void start(std::function<void(const netstack::mdns::InterfaceEvent&)>) override {}
  void stop() override {}
};

// The module is created even with mDNS off, since NodeComposition has a fixed list of members; it
// then gets a monitor that never calls back. The casts cut off fractions, so an mdns_ttl of 1.5 s
// counts as 1 s.
rt::Expected<netstack::mdns::Behaviour, rt::Error> make_mdns(const NodeConfig& config, rt::ExecutorThread& worker,
                                                            asio::io_context& io,
                                                            const netstack::PeerId& local_peer) {
  netstack::mdns::MdnsConfig mdns_config{
      local_peer, std::chrono::duration_cast<std::chrono::seconds>(config.mdns_ttl),
      std::chrono::duration_cast<std::chrono::milliseconds>(config.mdns_query_interval)};
  if (!config.mdns) {
    return netstack::mdns::Behaviour::create(worker.executor(), io.get_executor(), mdns_config,
                                             std::make_unique<NoInterfaces>());
  }
  auto mdns = netstack::mdns::Behaviour::create(worker.executor(), io.get_executor(), mdns_config);
  if (!mdns) return rt::unexpected(rt::Error(mdns.error().message()));
  return std::move(*mdns);
}

// The transport's sockets belong to the worker: it is created there and released there.
rt::Expected<std::shared_ptr<netstack::Transport>, rt::Error> make_transport(rt::ExecutorThread& worker,
                                                                            const netstack::Keypair& identity) {
  auto created = rt::run_and_wait(worker.executor(),
                                  [&] { return netstack::quic::QuicTransport::create(worker.executor(), identity); });
  if (!created) return rt::unexpected(rt::Error("QUIC transport", rt::Error(created.error())));
  return rt::owned_by_worker<netstack::Transport>(worker, std::move(*created));
}

}  // namespace

// The swarm holds executors of both the worker and the io_context, so it has to go before either.
// The pointers may be null here: swarm_ when build_node failed early, all three when the node has
// been moved from.
Node::~Node() {
  swarm_.reset();
  if (worker_) worker_->shutdown();
  worker_.reset();
  io_.reset();
}

rt::Expected<Node, rt::Error> build_node(NodeConfig config) {
  // Ties the configuration, keys included, to this call. Being const, it cannot be partly moved
  // from by one step and then read by a later one.
  const NodeConfig consumed = std::move(config);
  // Declared before the modules, so an early return destroys them first, while the worker they use
  // is still running.
  Node node;
  node.io_ = std::make_unique<asio::io_context>(1);
  node.worker_ = std::make_unique<rt::ExecutorThread>("swarm-rt");
  const auto local_peer = netstack::PeerId::from_public_key(consumed.identity_keypair.public_key());

  auto mdns = make_mdns(consumed, *node.worker_, *node.io_, local_peer);
  if (!mdns) return rt::unexpected(std::move(mdns.error()));

  netstack::ping::Behaviour ping({consumed.ping_interval, consumed.ping_timeout});

  group_auth::GroupAuthTimings auth_timings;
  auth_timings.token_timeout = consumed.token_timeout;
  auto auth = group_auth::GroupAuthBehaviour::create(consumed.identity_keypair.public_key(), consumed.group_keypair,
                                                     consumed.group_id, auth_timings);
  if (!auth) return rt::unexpected(std::move(auth.error()));

  if (consumed.protocol != data_link::LinkProtocol::Data && consumed.protocol != data_link::LinkProtocol::Video)
    return rt::unexpected(rt::Error("protocol has to be either data or video"));
  // channel_capacity is passed twice, so both frame channels get the same bound.
  auto data = data_link::DataLinkBehaviour::create(data_link::DataLinkConfig{
      std::chrono::seconds(1), consumed.channel_capacity, consumed.channel_capacity, true, consumed.protocol});
  if (!data) return rt::unexpected(std::move(data.error()));

  peer_state::PeerStateBehaviour peer_state;
  peer_dial::PeerDialBehaviour peer_dial(local_peer, consumed.filtered_peers);
  for (const auto& address : consumed.dial_addresses) {
    if (!peer_dial.add_configured_address(address))
      return rt::unexpected(rt::Error("dial address without /p2p/<peer id>", rt::Error(address.to_string())));
  }

  // Comes after the checks of the configuration, so a wrong protocol or dial address is reported
  // without a transport having been created.
  auto transport = make_transport(*node.worker_, consumed.identity_keypair);
  if (!transport) return rt::unexpected(std::move(transport.error()));

  netstack::swarm::SwarmConfig swarm_config;
  swarm_config.connection_setup_timeout = std::chrono::seconds(10);
  swarm_config.idle_connection_timeout = consumed.ping_timeout;
  // The modules must be passed in the order of NodeComposition, whose indices the event loop uses
  // to tell their events apart.
  node.swarm_ = std::make_unique<NodeSwarm>(
      NodeBehaviour(std::move(*auth), std::move(*data), std::move(peer_state), std::move(peer_dial), std::move(ping),
                    std::move(*mdns)),
      local_peer, std::move(*transport), node.worker_->executor(), node.io_->get_executor(), swarm_config);
  return node;
}

}  // namespace p2p::swarm
