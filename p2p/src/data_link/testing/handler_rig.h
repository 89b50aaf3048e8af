#pragma once
// Test support: one DataLinkHandler driven the way a connection task drives it (a work step after
// every call and after every wake), on a single-threaded io_context, with in-memory streams.
#include <memory>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "netstack/core/congestion_gauge.h"
#include "netstack/core/testing/memory_stream.h"
#include "netstack/core/testing/run.h"
#include "netstack/identity/keypair.h"
#include "netstack/multistream/negotiate.h"
#include "p2p/src/data_link/handler_msg_per_stream.h"
#include "p2p/src/data_link/incoming_channel.h"
#include "runtime/testing/run_until.h"

namespace p2p::data_link::testing {

// The default configuration with the given permission rule and stream time limit.
inline DataLinkConfig config_with(bool wait_for_permission,
                                  std::chrono::steady_clock::duration stream_timeout = std::chrono::seconds(5)) {
  DataLinkConfig config;
  config.wait_for_permission = wait_for_permission;
  config.stream_timeout = stream_timeout;
  return config;
}

inline LinkFrame text_frame(uint32_t sequence, std::string_view text, FrameKind kind = FrameKind::VideoFrame) {
  return LinkFrame{kind, sequence, rt::Bytes::copy_from(text)};
}

// The frames' bytes as a sender puts them on a stream.
inline std::vector<uint8_t> wire_of(const std::vector<LinkFrame>& frames) {
  rt::BytesMut out;
  for (const auto& frame : frames) (void)FrameCodec::encode(frame, out);
  return {out.data(), out.data() + out.size()};
}

// Test thread only (it runs `io`).
class HandlerRig {
 public:
  static constexpr netstack::ConnectionId CONNECTION = 7;
  const netstack::PeerId PEER = netstack::PeerId::from_public_key(netstack::Keypair::generate().public_key());

  explicit HandlerRig(DataLinkConfig config, std::chrono::steady_clock::duration stats_interval = STATS_INTERVAL)
      : HandlerRig(config, std::make_shared<asio::io_context>(), CONNECTION, std::make_shared<AssemblyBudget>(),
                   stats_interval) {}
  // One of several connections of a node: their handlers share the worker's `shared_io` and the node's
  // `budget`.
  HandlerRig(DataLinkConfig config, std::shared_ptr<asio::io_context> shared_io, netstack::ConnectionId connection,
             std::shared_ptr<AssemblyBudget> budget, std::chrono::steady_clock::duration stats_interval = STATS_INTERVAL)
      : io_owner_(std::move(shared_io)), io(*io_owner_), connection(connection), assembly_budget(std::move(budget)) {
    auto incoming = incoming_frame_channel(config.inbound_capacity);
    auto outgoing = rt::broadcast::channel<LinkFrame>(config.outbound_capacity);
    outgoing->first.set_overflow(true);
    delivered_ = std::make_unique<rt::broadcast::Receiver<LinkFrame>>(std::move(incoming->second));
    outgoing_sender = std::make_unique<rt::broadcast::Sender<LinkFrame>>(std::move(outgoing->first));
    module_end_ = std::make_unique<rt::broadcast::Receiver<LinkFrame>>(std::move(outgoing->second));
    handler = std::make_unique<DataLinkHandler>(
        config, connection, incoming->first, *module_end_, outgoing_counters,
        statistics->open(PEER, connection, *netstack::Multiaddr::parse("/ip4/127.0.0.1/udp/4001/quic-v1")),
        assembly_budget, stats_interval);
  }
  ~HandlerRig() { handler.reset(); }

  void start() {
    handler->start(netstack::swarm::HandlerContext{
        io.get_executor(), [this] { wake(); }, PEER, connection, congestion});
  }

  // Takes the handler's actions until it has none, as the connection task does.
  void drain() {
    while (auto action = handler->poll()) {
      if (auto* request = std::get_if<netstack::swarm::OutboundRequest>(&*action)) {
        ++requests;
        last_request_optimistic = request->optimistic;
      } else {
        reports.push_back(std::get<1>(*action).event);
      }
    }
  }

  // A stream the peer opened, buffering up to `capacity` unread bytes each way; returns the peer's end.
  std::unique_ptr<netstack::testing::MemoryStream> inbound_stream(size_t capacity = 64 * 1024) {
    auto [ours, theirs] = netstack::testing::make_stream_pair(io.get_executor(), capacity);
    handler->on_inbound_stream(negotiated(std::move(ours)));
    drain();
    return std::move(theirs);
  }
  // Answers the outstanding stream request; returns the peer's end.
  std::unique_ptr<netstack::testing::MemoryStream> outbound_stream() {
    auto [ours, theirs] = netstack::testing::make_stream_pair(io.get_executor());
    handler->on_outbound_stream(negotiated(std::move(ours)), 0);
    drain();
    return std::move(theirs);
  }
  // Answers the outstanding request with an optimistic stream for `protocol`: the peer's end reads
  // the proposal before the frames, and answers it as the test chooses.
  std::unique_ptr<netstack::testing::MemoryStream> optimistic_outbound_stream(const std::string& protocol) {
    auto [ours, theirs] = netstack::testing::make_stream_pair(io.get_executor());
    auto proposed = run(netstack::multistream::propose_lazily(std::move(ours), protocol));
    handler->on_outbound_stream(
        std::make_unique<netstack::swarm::NegotiatedStream>(std::move(*proposed), protocol, netstack::swarm::KeepAlive::Guard{}),
        0);
    drain();
    return std::move(theirs);
  }
  void fail_request(netstack::swarm::StreamUpgradeError error) {
    handler->on_outbound_failure(error, 0);
    drain();
  }
  void command(HandlerCommand command) {
    handler->on_behaviour_event(command);
    drain();
  }
  void publish(const LinkFrame& frame) {
    (void)outgoing_sender->try_publish(frame);
    drain();
  }

  // Frames published on the incoming-frame channel since the last call.
  std::vector<LinkFrame> delivered() {
    std::vector<LinkFrame> frames;
    while (auto frame = delivered_->try_recv()) frames.push_back(std::move(*frame));
    return frames;
  }
  rt::broadcast::Receiver<LinkFrame>& delivered_end() { return *delivered_; }

  template <class P>
  bool run_until(P done, std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
    return rt::testing::run_until(io, done, limit);
  }
  void run_for(std::chrono::steady_clock::duration duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    run_until([&] { return std::chrono::steady_clock::now() >= until; }, duration + std::chrono::seconds(1));
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return netstack::testing::run_until_done(io, std::move(task));
  }

  // The connection's statistics entry as a snapshot shows it now; throws (failing the test) without one.
  PeerStats connection_stats() const { return statistics->snapshot().at(0); }

  std::vector<ReportKind> report_kinds() const {
    std::vector<ReportKind> kinds;
    for (const auto& report : reports) kinds.push_back(report.kind);
    return kinds;
  }

 private:
  std::shared_ptr<asio::io_context> io_owner_;

 public:
  asio::io_context& io;
  const netstack::ConnectionId connection;
  std::shared_ptr<AssemblyBudget> assembly_budget;
  std::unique_ptr<rt::broadcast::Sender<LinkFrame>> outgoing_sender;
  std::shared_ptr<OutgoingCounters> outgoing_counters = std::make_shared<OutgoingCounters>();
  // The connection's entry lives as long as the handler.
  std::shared_ptr<peer_stats::PeerStatsTable> statistics = std::make_shared<peer_stats::PeerStatsTable>();
  std::unique_ptr<DataLinkHandler> handler;
  // The connection's congestion state as the handler reads it; a test publishes what it needs.
  std::shared_ptr<netstack::CongestionGauge> congestion = std::make_shared<netstack::CongestionGauge>();
  std::vector<HandlerReport> reports;
  int requests = 0;
  bool last_request_optimistic = false;

 private:
  static std::unique_ptr<netstack::swarm::NegotiatedStream> negotiated(std::unique_ptr<netstack::Stream> stream) {
    return std::make_unique<netstack::swarm::NegotiatedStream>(std::move(stream), std::string(VIDEO_PROTOCOL),
                                                               netstack::swarm::KeepAlive::Guard());
  }

  void wake() {
    if (wake_posted_) return;
    wake_posted_ = true;
    asio::post(io, [this] {
      wake_posted_ = false;
      if (handler) drain();
    });
  }

  std::unique_ptr<rt::broadcast::Receiver<LinkFrame>> delivered_;
  std::unique_ptr<rt::broadcast::Receiver<LinkFrame>> module_end_;
  bool wake_posted_ = false;
};

}  // namespace p2p::data_link::testing
