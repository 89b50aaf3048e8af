#include "tests/node/rogue_peer.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "netstack/quic/transport.h"
#include "netstack/swarm/composed.h"
#include "netstack/swarm/swarm.h"
#include "p2p/src/keys/keys.h"
#include "p2p/src/data_link/config.h"
#include "runtime/run_and_wait.h"
#include "tests/node/held_stream.h"

namespace p2p::testing {

using UnauthenticatedSender = netstack::swarm::ComposedBehaviour<data_link::DataLinkBehaviour>;
using ForeignMember = netstack::swarm::ComposedBehaviour<group_auth::GroupAuthBehaviour, data_link::DataLinkBehaviour>;
using HoldingMember = netstack::swarm::ComposedBehaviour<group_auth::GroupAuthBehaviour, HeldStreamBehaviour>;
using Stranger = netstack::swarm::ComposedBehaviour<HeldStreamBehaviour>;

// The swarms: node thread only (one of them exists). The connection record: any thread, under `mutex`.
struct RoguePeer::Machinery {
  std::unique_ptr<netstack::swarm::Swarm<UnauthenticatedSender>> unauthenticated;
  std::unique_ptr<netstack::swarm::Swarm<ForeignMember>> foreign;
  std::unique_ptr<netstack::swarm::Swarm<HoldingMember>> holding;
  std::unique_ptr<netstack::swarm::Swarm<Stranger>> stranger;
  mutable std::mutex mutex;
  // `opened` keeps the order of establishment and is never trimmed, so a connection that has ended
  // is found in both `opened` and `closed`.
  Connections connections;
};

namespace {

// Never returns. It holds references into the Machinery, so it must not be resumed after the swarm
// is gone; the destructor stops the io_context in the same step that destroys the swarm.
template <class S>
asio::awaitable<void> drive(S& swarm, RoguePeer::Connections& connections, std::mutex& mutex) {
  for (;;) {
    auto event = co_await swarm.next_event();
    // Locked only after the event has arrived, so the mutex is never held while the coroutine is
    // suspended and connections() is not blocked by a quiet swarm.
    std::lock_guard lock(mutex);
    if (auto* up = std::get_if<netstack::swarm::ConnectionEstablished>(&event)) connections.opened.push_back(up->connection);
    if (auto* down = std::get_if<netstack::swarm::ConnectionClosed>(&event)) connections.closed.insert(down->connection);
  }
}

}  // namespace

// Returns null if the transport, the data link or the group authentication cannot be created. The
// node thread does not exist yet at those points, so the destructor then skips the swarm teardown
// and just shuts down the worker.
std::unique_ptr<RoguePeer> RoguePeer::start(Kind kind, const netstack::Keypair& group) {
  std::unique_ptr<RoguePeer> rogue(new RoguePeer());
  rogue->worker_ = std::make_unique<rt::ExecutorThread>("swarm-rt");
  rogue->machinery_ = std::make_shared<Machinery>();
  const auto identity = netstack::Keypair::generate();
  const auto peer = netstack::PeerId::from_public_key(identity.public_key());
  rt::ExecutorThread& worker = *rogue->worker_;
  auto created = rt::run_and_wait(worker.executor(),
                                  [&] { return netstack::quic::QuicTransport::create(worker.executor(), identity); });
  if (!created) return nullptr;
  auto transport = rt::owned_by_worker<netstack::Transport>(worker, std::move(*created));
  // Created for every kind so that `sender_` is set, but only the foreign and the unauthenticated
  // swarm take it over.
  auto data = data_link::DataLinkBehaviour::create(data_link::DataLinkConfig{
      std::chrono::seconds(1), 64, 64, false, data_link::LinkProtocol::Video});
  if (!data) return nullptr;
  // Has to come before `data` is moved into a swarm below.
  rogue->sender_.emplace(data->outgoing_sender());
  auto& machinery = *rogue->machinery_;
  netstack::swarm::SwarmConfig config;
  config.idle_connection_timeout = std::chrono::seconds(30);
  // The key is used as given. A ForeignMember is foreign only because the test passes a group
  // other than the receiver's.
  if (kind == Kind::HoldingMember || kind == Kind::ForeignMember) {
    auto auth = group_auth::GroupAuthBehaviour::create(identity.public_key(), group, group_id_of(group));
    if (!auth) return nullptr;
    if (kind == Kind::HoldingMember) {
      machinery.holding = std::make_unique<netstack::swarm::Swarm<HoldingMember>>(
          HoldingMember(std::move(*auth), HeldStreamBehaviour()), peer, transport, worker.executor(),
          rogue->io_.get_executor(), config);
      // Only queued here, since nothing runs on `io_` until the node thread starts. The swarm can
      // therefore be built on the calling thread.
      asio::co_spawn(rogue->io_, drive(*machinery.holding, machinery.connections, machinery.mutex), asio::detached);
    } else {
      machinery.foreign = std::make_unique<netstack::swarm::Swarm<ForeignMember>>(
          ForeignMember(std::move(*auth), std::move(*data)), peer, transport, worker.executor(),
          rogue->io_.get_executor(), config);
      asio::co_spawn(rogue->io_, drive(*machinery.foreign, machinery.connections, machinery.mutex), asio::detached);
    }
  } else if (kind == Kind::Stranger) {
    machinery.stranger = std::make_unique<netstack::swarm::Swarm<Stranger>>(
        Stranger(HeldStreamBehaviour()), peer, transport, worker.executor(), rogue->io_.get_executor(), config);
    asio::co_spawn(rogue->io_, drive(*machinery.stranger, machinery.connections, machinery.mutex), asio::detached);
  } else {
    machinery.unauthenticated = std::make_unique<netstack::swarm::Swarm<UnauthenticatedSender>>(
        UnauthenticatedSender(std::move(*data)), peer, transport, worker.executor(), rogue->io_.get_executor(), config);
    asio::co_spawn(rogue->io_, drive(*machinery.unauthenticated, machinery.connections, machinery.mutex),
                   asio::detached);
  }
  // Started last, when the swarm is complete. The work guard keeps run() from returning while no
  // handler is pending, so the thread lasts until the destructor calls stop(). The captured
  // pointer stays valid because the object lives on the heap and only its unique_ptr moves.
  rogue->node_thread_ = std::thread([io = &rogue->io_] {
    auto guard = asio::make_work_guard(*io);
    io->run();
  });
  return rogue;
}

// One of the four pointers is set, so one dial is made. Its result is dropped; a test sees a
// failed dial only by the connection that never appears.
void RoguePeer::dial(const netstack::Multiaddr& address) {
  rt::run_and_wait(io_.get_executor(), [&] {
    netstack::swarm::DialOpts opts{address.peer_id(), {address}, netstack::swarm::PeerCondition::Always};
    if (machinery_->foreign) (void)machinery_->foreign->dial(opts);
    if (machinery_->unauthenticated) (void)machinery_->unauthenticated->dial(opts);
    if (machinery_->holding) (void)machinery_->holding->dial(opts);
    if (machinery_->stranger) (void)machinery_->stranger->dial(opts);
  });
}

void RoguePeer::hold_stream(const std::vector<data_link::LinkFrame>& frames) {
  rt::BytesMut encoded;
  for (const auto& frame : frames)
    if (!data_link::FrameCodec::encode(frame, encoded)) return;
  HoldStream request{std::string(*data_link::protocol_id(data_link::LinkProtocol::Video)),
                     encoded.split_to(encoded.size())};
  rt::run_and_wait(io_.get_executor(), [&] {
    if (!machinery_->holding) return;
    machinery_->holding->behaviour().get<1>().hold(request);
    machinery_->holding->wake();
  });
}

// Sends the caller's bytes under the caller's protocol name without encoding them, so they need
// not form a valid frame. Works only for a Stranger.
void RoguePeer::hold_raw_stream(const std::string& protocol, rt::Bytes bytes) {
  rt::run_and_wait(io_.get_executor(), [&] {
    if (!machinery_->stranger) return;
    machinery_->stranger->behaviour().get<0>().hold(HoldStream{protocol, std::move(bytes)});
    machinery_->stranger->wake();
  });
}

// Returns a copy made under the lock, so the caller can examine it while the node thread goes on
// recording.
RoguePeer::Connections RoguePeer::connections() const {
  std::lock_guard lock(machinery_->mutex);
  return machinery_->connections;
}

RoguePeer::~RoguePeer() {
  if (node_thread_.joinable()) {
    // The swarm goes on its own thread; the coroutine that drove it is dropped with the io_context.
    rt::run_and_wait(io_.get_executor(), [&] {
      machinery_->foreign.reset();
      machinery_->unauthenticated.reset();
      machinery_->holding.reset();
      machinery_->stranger.reset();
      // Needed because the work guard would otherwise keep run() going and join() would wait
      // forever.
      io_.stop();
    });
    node_thread_.join();
  }
  sender_.reset();
  // Shut down last, since the swarms and the transport were built on its executor.
  if (worker_) worker_->shutdown();
}

}  // namespace p2p::testing
