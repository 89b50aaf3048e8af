/*
 * Turns libp2p QUIC addresses into sockets and connections, for both listening and dialing.
 * Listening binds a UDP socket, wraps it in an endpoint whose acceptor leads back to accept(), and
 * reports progress as events posted to the executor. Dialing prefers a listener's endpoint, falls
 * back to one lazily made dial endpoint, and tries new connections until one establishes, fails or
 * the time is up. The endpoints share one set of static keys and one receive budget. A liveness
 * token guards callbacks that can outlive the transport, and the endpoints are shut down when it
 * is destroyed.
 */
#include "netstack/quic/transport.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <asio/post.hpp>

#include "netstack/quic/endpoint.h"
#include "netstack/quic/quic_connection.h"
#include "runtime/log/logger.h"

namespace netstack::quic {
namespace {

std::array<uint8_t, 4> ip_of(const sockaddr_in& address) {
  std::array<uint8_t, 4> ip;
  std::memcpy(ip.data(), &address.sin_addr, 4);
  return ip;
}

Multiaddr multiaddr_of(const sockaddr_in& address) { return make_quic_address(ip_of(address), ntohs(address.sin_port)); }

// The source address the kernel would pick for `remote` (a connected probe socket sends nothing).
std::optional<in_addr> route_source(const sockaddr_in& remote) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<in_addr> source;
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  // Connecting a datagram socket makes the kernel choose a route and source address, which
  // getsockname reads back. If either call fails, `source` stays empty and dial_owned reports
  // NoRoute.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    source = local.sin_addr;
  }
  ::close(fd);
  return source;
}

// Why a dial's handshake did not establish `connection`: our verdict on the peer's certificate first,
// then how the connection ended.
rt::Unexpected<DialFailure> handshake_failure(const Multiaddr& address, const QuicConnection& connection,
                                              std::chrono::milliseconds handshake_timeout) {
  const auto& cause = connection.close_cause();
  rt::Error detail(cause ? cause->description : std::string("handshake failed"));
  DialFailure::Kind kind = DialFailure::Kind::Handshake;
  if (connection.verify_failure() == tls::CertificateError::PeerIdMismatch) {
    kind = DialFailure::Kind::PeerIdMismatch;
  } else if (connection.verify_failure()) {
    kind = DialFailure::Kind::Certificate;
    detail = rt::Error(std::string(tls::describe(*connection.verify_failure())));
  } else if (cause && cause->kind == CloseCause::Kind::HandshakeTimeout) {
    kind = DialFailure::Kind::TimedOut;
    // Names the limit of the whole dial, since a later attempt runs with only the time that was
    // left.
    detail = rt::Error(handshake_timeout_text(handshake_timeout));
  }
  return rt::unexpected(DialFailure{address, kind, std::move(detail)});
}

}  // namespace

std::optional<QuicAddress> parse_quic_address(const Multiaddr& address) {
  const auto& parts = address.components();
  // The alternatives are checked first because std::get throws on a wrong one; a fourth part is
  // accepted only if it is a peer ID.
  const bool shape = (parts.size() == 3 || parts.size() == 4) && std::holds_alternative<Ip4>(parts[0]) &&
                     std::holds_alternative<Udp>(parts[1]) && std::holds_alternative<QuicV1>(parts[2]) &&
                     (parts.size() == 3 || std::holds_alternative<P2p>(parts[3]));
  if (!shape) return std::nullopt;
  QuicAddress result{std::get<Ip4>(parts[0]).address, std::get<Udp>(parts[1]).port, std::nullopt};
  if (parts.size() == 4) result.peer = std::get<P2p>(parts[3]).peer;
  return result;
}

Multiaddr make_quic_address(std::array<uint8_t, 4> ip, uint16_t port) {
  return Multiaddr({Ip4{ip}, Udp{port}, QuicV1{}});
}

rt::Expected<std::unique_ptr<QuicTransport>, rt::Error> QuicTransport::create(asio::any_io_executor executor,
                                                                              const Keypair& host, QuicConfig config) {
  auto certificate = tls::CertifiedKey::generate(host);
  if (!certificate) return rt::unexpected(rt::Error("cannot make the TLS certificate", rt::Error(certificate.error())));
  auto transport = std::make_unique<QuicTransport>(std::move(executor), PeerId::from_public_key(host.public_key()),
                                                   std::move(*certificate), std::move(config));
  // Replaces the random keys set by the constructor. This has to come before listen or dial,
  // because make_endpoint hands keys_ to each endpoint as it is made.
  transport->keys_ = StaticKeys::for_host(host);
  return transport;
}

// config_ is declared before receive_budget_, so the budget reads a member that is already filled;
// swapping those fields in the class would break this.
QuicTransport::QuicTransport(asio::any_io_executor executor, PeerId local_peer,
                             std::shared_ptr<const tls::CertifiedKey> certificate, QuicConfig config)
    : executor_(std::move(executor)),
      local_peer_(std::move(local_peer)),
      certificate_(std::move(certificate)),
      config_(std::move(config)),
      keys_(StaticKeys::random()),
      receive_budget_(std::make_shared<ReceiveBudget>(config_.node_receive_budget)) {}

QuicTransport::~QuicTransport() {
  // Ended first, so hooks that run during the shutdowns below, and events already posted, find a
  // dead token and do not touch this object.
  liveness_.end();
  // Connections and their endpoint own each other until the endpoint lets go of its routes.
  for (auto& [id, listener] : listeners_) listener.endpoint->shutdown();
  for (auto& endpoint : retired_endpoints_) endpoint->shutdown();
  if (dial_endpoint_) dial_endpoint_->shutdown();
}

void QuicTransport::set_listener_events(std::function<void(ListenerEvent)> sink) { sink_ = std::move(sink); }

void QuicTransport::emit(ListenerEvent event) {
  // Events arrive from a fresh handler, never inside the call that caused them.
  asio::post(executor_, [this, alive = liveness_.token(), event = std::move(event)]() mutable {
    // The sink is looked up on delivery, so an event goes to whichever sink is set by then and is
    // dropped if there is none.
    if (alive.alive() && sink_) sink_(std::move(event));
  });
}

rt::Expected<ListenerId, ListenError> QuicTransport::listen(const Multiaddr& address) {
  auto parsed = parse_quic_address(address);
  if (!parsed) return rt::unexpected(ListenError{ListenError::Kind::UnsupportedAddress, std::nullopt});
  if (parsed->peer) return rt::unexpected(ListenError{ListenError::Kind::HasPeerId, std::nullopt});
  auto socket = UdpSocket::bind(executor_, parsed->ip, parsed->port,
                                {config_.socket_send_buffer, config_.socket_receive_buffer});
  if (!socket) return rt::unexpected(ListenError{ListenError::Kind::Socket, std::move(socket.error())});
  const ListenerId id = next_listener_++;
  // Read back from the socket, because a request for port 0 gets its real port from the kernel.
  const uint16_t port = ntohs((*socket)->local_address().sin_port);
  auto endpoint = make_endpoint(std::move(*socket));
  // The acceptor carries the id, not the Listener, and accept() looks it up again, so a listener
  // that has been removed yields no connection.
  endpoint->set_acceptor(
      [this, id](const ReceivedDatagram& datagram, const ngtcp2_pkt_hd& header, const ngtcp2_cid* original_dcid) {
        return accept(id, datagram, header, original_dcid);
      });
  endpoint->start();

  Listener listener{endpoint, {}};
  if (parsed->ip == std::array<uint8_t, 4>{0, 0, 0, 0}) {
    // The interfaces are read once here, so ones that appear later are not added to the listener's
    // addresses.
    for (const auto& interface : config_.list_interfaces()) {
      listener.addresses.push_back(make_quic_address(interface.address, port));
    }
  } else {
    listener.addresses.push_back(make_quic_address(parsed->ip, port));
  }
  // Posted, so the sink sees these only after listen() has returned the id.
  for (const auto& bound : listener.addresses) emit(NewListenAddress{id, bound});
  P2P_DEBUG("netstack::quic", "Listening", rt::log::field("address", address.to_string()),
            rt::log::field("port", port));
  listeners_.emplace(id, std::move(listener));
  return id;
}

void QuicTransport::remove_listener(ListenerId id) {
  auto found = listeners_.find(id);
  if (found == listeners_.end()) return;
  // Connections accepted on the socket keep it open; only new ones are refused.
  found->second.endpoint->set_acceptor(nullptr);
  for (const auto& address : found->second.addresses) emit(ListenAddressExpired{id, address});
  emit(ListenerClosed{id, std::nullopt});
  // Kept so the destructor can shut the endpoint down and endpoint_stats() goes on counting its
  // traffic.
  retired_endpoints_.push_back(std::move(found->second.endpoint));
  listeners_.erase(found);
}

std::vector<Multiaddr> QuicTransport::listen_addresses(ListenerId listener) const {
  auto found = listeners_.find(listener);
  return found == listeners_.end() ? std::vector<Multiaddr>{} : found->second.addresses;
}

// Each endpoint is held in just one of these places, so nothing is counted twice: dialing through
// a listener's socket leaves dial_endpoint_ untouched, and removing a listener moves its endpoint
// to the retired list.
EndpointStats QuicTransport::endpoint_stats() const {
  EndpointStats total;
  if (dial_endpoint_) total += dial_endpoint_->stats();
  for (const auto& [id, listener] : listeners_) total += listener.endpoint->stats();
  for (const auto& endpoint : retired_endpoints_) total += endpoint->stats();
  return total;
}

std::shared_ptr<Endpoint> QuicTransport::make_endpoint(std::unique_ptr<UdpSocket> socket) const {
  return std::make_shared<Endpoint>(std::move(socket), keys_,
                                    EndpointLimits{config_.retry_threshold, config_.max_half_open,
                                                   config_.max_stateless_resets_per_second},
                                    receive_budget_);
}

std::shared_ptr<QuicConnection> QuicTransport::accept(ListenerId listener, const ReceivedDatagram& datagram,
                                                      const ngtcp2_pkt_hd& header, const ngtcp2_cid* original_dcid) {
  // datagram.local holds the address the packet was sent to, so a wildcard listener still reports
  // a concrete local address.
  ConnectedPoint point{Role::Listener, multiaddr_of(datagram.local), multiaddr_of(datagram.remote)};
  auto found = listeners_.find(listener);
  if (found == listeners_.end()) return nullptr;
  QuicConnection::Hooks hooks;
  // The connection is shared and can outlive the transport, so its hooks test this token before
  // using `this`.
  const auto alive = liveness_.token();
  hooks.established = [this, alive](QuicConnection& connection) {
    if (alive.alive()) emit(IncomingEstablished{connection.id(), connection.shared_from_this()});
  };
  hooks.ended = [this, alive](QuicConnection& connection, const CloseCause& cause) {
    // Only a connection that never got established is reported as IncomingFailed; the end of an
    // established one emits nothing here.
    if (alive.alive() && !connection.was_established()) {
      emit(IncomingFailed{connection.id(), connection.endpoint().local_address, connection.endpoint().remote_address,
                          cause.description});
    }
  };
  auto connection = QuicConnection::accept(found->second.endpoint, datagram, header, original_dcid, point, certificate_,
                                           config_, std::move(hooks));
  if (!connection) {
    P2P_WARN("netstack::quic", "Cannot accept a connection", rt::log::field("error", connection.error()));
    return nullptr;
  }
  emit(IncomingConnection{listener, (*connection)->id(), point.local_address, point.remote_address});
  return *connection;
}

rt::Expected<std::shared_ptr<Endpoint>, rt::Error> QuicTransport::dial_endpoint() {
  // Dial from a listening socket when there is one, so the peer sees our listen port.
  if (!listeners_.empty()) return listeners_.begin()->second.endpoint;
  // Made on the first dial without a listener, on a port the kernel picks, and kept for later
  // dials. A listener opened afterwards takes precedence for new dials.
  if (!dial_endpoint_) {
    auto socket = UdpSocket::bind(executor_, {0, 0, 0, 0}, 0,
                                  {config_.socket_send_buffer, config_.socket_receive_buffer});
    if (!socket) return rt::unexpected(socket.error());
    dial_endpoint_ = make_endpoint(std::move(*socket));
    dial_endpoint_->start();
  }
  return dial_endpoint_;
}

asio::awaitable<rt::Expected<std::shared_ptr<Connection>, DialFailure>> QuicTransport::dial(
    const Multiaddr& address, std::optional<PeerId> expected_peer) {
  return dial_owned(address, std::move(expected_peer));
}

asio::awaitable<rt::Expected<std::shared_ptr<Connection>, DialFailure>> QuicTransport::dial_owned(
    Multiaddr address, std::optional<PeerId> expected_peer) {
  auto fail = [&address](DialFailure::Kind kind, std::optional<rt::Error> cause = std::nullopt) {
    return rt::unexpected(DialFailure{address, kind, std::move(cause)});
  };
  auto parsed = parse_quic_address(address);
  if (!parsed) co_return fail(DialFailure::Kind::UnsupportedAddress);
  if (parsed->peer && expected_peer && !(*parsed->peer == *expected_peer)) {
    co_return fail(DialFailure::Kind::PeerIdMismatch,
                   rt::Error("the address names peer " + parsed->peer->to_base58() + ", the dial expects " +
                             expected_peer->to_base58()));
  }
  // The two are equal here or at least one is missing, so this takes the only ID known; with
  // neither, it stays empty.
  if (!expected_peer) expected_peer = parsed->peer;
  if (expected_peer && *expected_peer == local_peer_) co_return fail(DialFailure::Kind::LocalPeer);
  auto endpoint = dial_endpoint();
  if (!endpoint) co_return fail(DialFailure::Kind::Socket, std::move(endpoint.error()));

  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(parsed->port);
  std::memcpy(&remote.sin_addr, parsed->ip.data(), 4);
  sockaddr_in local = (*endpoint)->socket().local_address();
  if (local.sin_addr.s_addr == htonl(INADDR_ANY)) {
    auto source = route_source(remote);
    if (!source) co_return fail(DialFailure::Kind::NoRoute);
    local.sin_addr = *source;
  }
  ConnectedPoint point{Role::Dialer, multiaddr_of(local), address};
  // Each attempt that hears nothing gives up after dial_attempt_interval and the next sends a fresh
  // Initial; together they keep to handshake_timeout.
  const auto deadline = std::chrono::steady_clock::now() + config_.handshake_timeout;
  QuicConfig attempt = config_;
  for (;;) {
    auto connection = QuicConnection::connect(*endpoint, local, remote, point, expected_peer, certificate_, attempt, {});
    if (!connection) co_return fail(DialFailure::Kind::Handshake, std::move(connection.error()));
    auto keep = *connection;
    keep->flush();
    co_await keep->wait_handshake();
    if (keep->state() == QuicConnection::State::Established) co_return std::shared_ptr<Connection>(keep);
    // Rounded up, so 0.4 ms left counts as 1 ms; zero or less then means the deadline has really
    // passed, and each new attempt gets a positive timeout.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A peer that answered but failed is not tried again; another attempt is made only after
    // silence and while time is left.
    if (!keep->dial_unanswered() || left <= std::chrono::milliseconds::zero()) {
      co_return handshake_failure(address, *keep, config_.handshake_timeout);
    }
    P2P_DEBUG("netstack::quic", "Dial unanswered, sending a fresh Initial", rt::log::field("addr", address));
    // The next attempt gets only the rest: with a limit of 10 s and 3 s spent, it may use 7 s.
    attempt.handshake_timeout = left;
  }
}

}  // namespace netstack::quic
