#pragma once
// libp2p mDNS discovery (libp2p specs, discovery/mdns.md) over IPv4: one responder and querier per
// interface that can multicast, following interfaces as they come and go. When an interface comes up it
// queries for "_p2p._udp.local" at once, again a second later and then at doubling intervals up to the
// query interval; it announces the node's listen addresses on that interface unasked as soon as they are
// known (or change) and once more a second later (RFC 6762 section 8.3), and answers every query (its own
// included) with them. Answers go out at once unless our records went out on that interface less than
// MIN_ANSWER_SPACING ago; then one answer is sent when the spacing is up, never dropped. It reports the
// (peer id, address) pairs that other nodes announce: new pairs as a discovery event, lapsed ones as an
// expiry event. Datagrams from off the interface's subnets are dropped, and announced addresses outside
// them ignored.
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

// Shortest time between two multicasts of our records on one interface, however many queries arrive:
// a query flood draws at most four answers a second. RFC 6762 section 6 asks for a second between
// answers, on the grounds that a querier has seen the previous one; a node that started since has not,
// and must not wait a second for its first peer. A quarter of a second is the spacing the same section
// allows where an answer is urgent (probes).
inline constexpr std::chrono::milliseconds MIN_ANSWER_SPACING{250};
// RFC 6762 section 8.3: an announcement is repeated once, a second after the first, in case the first
// was lost. Queries at start are repeated after the same pause, then at doubling intervals (section 5.2).
inline constexpr std::chrono::milliseconds ANNOUNCEMENT_REPEAT_DELAY{1000};
inline constexpr std::chrono::milliseconds FIRST_QUERY_REPEAT_DELAY{1000};

struct MdnsConfig {
  PeerId local_peer_id;
  // Time-to-live of the records this node announces.
  std::chrono::seconds ttl{120};
  // Longest interval between queries on each interface (the start-up queries come sooner).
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
    std::chrono::milliseconds next_query_delay{0};
    std::vector<Multiaddr> announced;
    // When our records were last multicast here; when a deferred answer and the repeat of the latest
    // announcement are due (the response timer waits for the earlier of the two).
    std::optional<PeerTable::Clock::time_point> last_response;
    std::optional<PeerTable::Clock::time_point> answer_due;
    std::optional<PeerTable::Clock::time_point> repeat_due;
    std::unique_ptr<asio::steady_timer> response_timer;
  };

  MdnsService(asio::any_io_executor executor, MdnsConfig config, std::unique_ptr<InterfaceMonitor> monitor);

  void on_interface_event(const InterfaceEvent& event);
  void reconcile(uint32_t index);
  void open_responder(uint32_t index, Interface& interface);
  void close_responder(Interface& interface);
  void schedule_query(uint32_t index);
  void refresh_announcements();
  void announce(uint32_t index, Interface& interface);
  void answer(uint32_t index, Interface& interface);
  void send_response(uint32_t index, Interface& interface, PeerTable::Clock::time_point now);
  void arm_response_timer(uint32_t index, Interface& interface);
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
