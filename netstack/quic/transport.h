#pragma once
// The libp2p QUIC v1 transport: listens on and dials "/ip4/A/udp/P/quic-v1" addresses, authenticates
// peers with libp2p TLS and hands out QuicConnections.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <ngtcp2/ngtcp2.h>

#include "netstack/core/connection.h"
#include "netstack/identity/keypair.h"
#include "netstack/quic/config.h"
#include "netstack/quic/endpoint.h"
#include "netstack/quic/udp_socket.h"
#include "netstack/tls/certificate.h"
#include "runtime/liveness.h"

namespace netstack::quic {

class QuicConnection;

// Runs on its executor's thread only (the "swarm-rt" worker); create, use and destroy it there.
class QuicTransport : public Transport {
 public:
  // A transport for the node identity `host`, with a fresh certificate; its stateless reset tokens are
  // derived from `host`, so a restarted node can still end the connections of its former self.
  static rt::Expected<std::unique_ptr<QuicTransport>, rt::Error> create(asio::any_io_executor executor,
                                                                        const Keypair& host, QuicConfig config = {});
  // A transport that presents `certificate` instead of one made from a host key (tests of faulty peers);
  // its stateless reset key is random.
  QuicTransport(asio::any_io_executor executor, PeerId local_peer, std::shared_ptr<const tls::CertifiedKey> certificate,
                QuicConfig config);
  ~QuicTransport() override;

  const PeerId& local_peer() const { return local_peer_; }

  void set_listener_events(std::function<void(ListenerEvent)> sink) override;
  rt::Expected<ListenerId, ListenError> listen(const Multiaddr& address) override;
  void remove_listener(ListenerId listener) override;
  asio::awaitable<rt::Expected<std::shared_ptr<Connection>, DialFailure>> dial(
      const Multiaddr& address, std::optional<PeerId> expected_peer) override;

  // The addresses a listener reported (one per interface for 0.0.0.0).
  std::vector<Multiaddr> listen_addresses(ListenerId listener) const;
  // The sum over every socket of this transport.
  EndpointStats endpoint_stats() const;
  // What unread stream data of all our connections holds, against the node's limit.
  const ReceiveBudget& receive_budget() const { return *receive_budget_; }

 private:
  struct Listener {
    std::shared_ptr<Endpoint> endpoint;
    std::vector<Multiaddr> addresses;
  };

  std::shared_ptr<QuicConnection> accept(ListenerId listener, const ReceivedDatagram& datagram,
                                         const ngtcp2_pkt_hd& header, const ngtcp2_cid* original_dcid);
  std::shared_ptr<Endpoint> make_endpoint(std::unique_ptr<UdpSocket> socket) const;
  rt::Expected<std::shared_ptr<Endpoint>, rt::Error> dial_endpoint();
  // The coroutine behind dial(); takes its arguments by value because it starts only when awaited.
  asio::awaitable<rt::Expected<std::shared_ptr<Connection>, DialFailure>> dial_owned(Multiaddr address,
                                                                                    std::optional<PeerId> expected_peer);
  void emit(ListenerEvent event);

  asio::any_io_executor executor_;
  PeerId local_peer_;
  std::shared_ptr<const tls::CertifiedKey> certificate_;
  QuicConfig config_;
  std::shared_ptr<const StaticKeys> keys_;
  std::shared_ptr<ReceiveBudget> receive_budget_;
  std::function<void(ListenerEvent)> sink_;
  std::map<ListenerId, Listener> listeners_;
  // Sockets of removed listeners, still carrying the connections accepted on them until we end.
  std::vector<std::shared_ptr<Endpoint>> retired_endpoints_;
  std::shared_ptr<Endpoint> dial_endpoint_;
  ListenerId next_listener_ = 1;
  rt::Liveness liveness_;  // ends with the transport: posted events and connection hooks then do nothing
};

// The parts of a "/ip4/A/udp/P/quic-v1[/p2p/ID]" address; nothing for an address of another shape.
struct QuicAddress {
  std::array<uint8_t, 4> ip;
  uint16_t port;
  std::optional<PeerId> peer;
};
std::optional<QuicAddress> parse_quic_address(const Multiaddr& address);
Multiaddr make_quic_address(std::array<uint8_t, 4> ip, uint16_t port);

}  // namespace netstack::quic
