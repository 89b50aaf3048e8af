#pragma once
// libp2p mDNS discovery (libp2p specs, discovery/mdns.md) over IPv4: one responder and querier per
// interface that can multicast, following interfaces as they come and go. It queries for
// "_p2p._udp.local" when an interface comes up and every query interval, answers every query (its own
// included) with the node's listen addresses on that interface (at most once a second per interface, as
// RFC 6762 asks; a later answer is deferred, never dropped), and reports the (peer id, address)
// pairs that other nodes announce: new pairs as a discovery event, lapsed ones as an expiry event.
// Datagrams from off the interface's subnets are dropped, and announced addresses outside them ignored.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include "netstack/identity/peer_id.h"
#include "netstack/mdns/interface_monitor.h"
#include "netstack/mdns/interface_socket.h"
#include "netstack/mdns/link_scope.h"
#include "netstack/mdns/peer_table.h"
#include "netstack/mdns/protocol.h"
#include "netstack/multiaddr/multiaddr.h"
#include "runtime/expected.h"
#include "runtime/liveness.h"

namespace netstack::mdns {

struct MdnsConfig {
  PeerId local_peer_id;
  // Time-to-live of the records this node announces.
  std::chrono::seconds ttl{120};
  // Interval between queries on each interface.
  std::chrono::milliseconds query_interval{10'000};
};

enum class MdnsEventKind { Discovered, Expired };

// Pairs that were newly discovered, or whose time-to-live lapsed without a refresh. Addresses carry
// no /p2p suffix.
struct MdnsEvent {
  MdnsEventKind kind;
  std::vector<ReportedPair> peers;
  // "Discovered([(peer, address), ...])" or "Expired([...])", for logs.
  std::string to_string() const;
};

// Runs on its executor only (the node's "swarm-rt" worker): create, call and destroy it there.
class MdnsService {
 public:
  using EventHandler = std::function<void(MdnsEvent)>;

  // Sets up interface monitoring for this platform; fails with the operating system's error.
  static rt::Expected<std::unique_ptr<MdnsService>, std::error_code> create(asio::any_io_executor executor,
                                                                           MdnsConfig config);
  // The same with a given monitor (another platform's, or a test's).
  static std::unique_ptr<MdnsService> create(asio::any_io_executor executor, MdnsConfig config,
                                             std::unique_ptr<InterfaceMonitor> monitor);
  ~MdnsService();
  MdnsService(const MdnsService&) = delete;
  MdnsService& operator=(const MdnsService&) = delete;

  // Starts following interfaces. Events go to `handler`, always from a fresh executor turn (never from
  // inside a call into this service), and stop with stop(). Starts once: a stopped service stays stopped.
  void start(EventHandler handler);
  // Closes every socket and timer; no event follows. Idempotent; the destructor does it too.
  void stop();

  // The node's listen addresses (e.g. "/ip4/10.0.0.1/udp/4001/quic-v1"); each interface announces
  // those on its own addresses. A change is announced at once on the interfaces it touches.
  void set_listen_addresses(std::vector<Multiaddr> addresses);
  void add_listen_address(const Multiaddr& address);
  void remove_listen_address(const Multiaddr& address);

  // The pairs currently known, and the interfaces that currently run a responder.
  std::vector<PeerAddress> discovered() const { return table_.pairs(); }
  std::vector<uint32_t> active_interfaces() const;
  // The random instance name this node announces under "._p2p._udp.local".
  const std::string& peer_name() const { return peer_name_; }

 private:
  struct Interface {
    std::string name;
    bool up = false;
    bool multicast = false;
    std::vector<Ip4Subnet> subnets;  // its addresses, with the hosts each one shares the link with
    std::unique_ptr<InterfaceSocket> socket;
    std::unique_ptr<asio::steady_timer> query_timer;
    std::vector<Multiaddr> announced;
    // When our records were last multicast here, and whether a deferred response is scheduled.
    std::optional<PeerTable::Clock::time_point> last_response;
    std::unique_ptr<asio::steady_timer> response_timer;
    bool response_pending = false;
  };

  MdnsService(asio::any_io_executor executor, MdnsConfig config, std::unique_ptr<InterfaceMonitor> monitor);

  void on_interface_event(const InterfaceEvent& event);
  void reconcile(uint32_t index);
  void open_responder(uint32_t index, Interface& interface);
  void close_responder(Interface& interface);
  void schedule_query(uint32_t index);
  void refresh_announcements();
  void announce(uint32_t index, Interface& interface);
  void send_response(Interface& interface, PeerTable::Clock::time_point now);
  void on_datagram(uint32_t index, std::span<const uint8_t> datagram, const asio::ip::udp::endpoint& sender);
  void on_response(const DnsMessage& message, const Interface& interface, const Ip4Address& source);
  void schedule_expiry();
  void on_expiry_timer();
  void emit(MdnsEventKind kind, std::vector<ReportedPair> peers);

  asio::any_io_executor executor_;
  MdnsConfig config_;
  std::unique_ptr<InterfaceMonitor> monitor_;
  std::string peer_name_;
  EventHandler handler_;
  bool running_ = false;
  std::map<uint32_t, Interface> interfaces_;
  std::vector<Multiaddr> listen_addresses_;
  PeerTable table_;
  bool table_full_reported_ = false;  // warned once until an announcement lapses
  asio::steady_timer expiry_timer_;
  std::optional<PeerTable::Clock::time_point> expiry_armed_;
  rt::Liveness life_;  // renewed at stop(): callbacks and posted events of the run before return
};

}  // namespace netstack::mdns
