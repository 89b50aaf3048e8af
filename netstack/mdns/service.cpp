/*
 * Runs peer discovery on the network interfaces that can multicast: it queries at growing
 * intervals, answers at a limited rate, and reports address pairs as they are found or lapse.
 * Interface events lead through on_interface_event to reconcile, which opens or closes the socket;
 * datagrams lead through on_datagram to answer or on_response, and the latter feeds the shared
 * peer table. Timer waits and posted events carry a token of life_, so stop() makes them void.
 * Nothing here takes a lock, so calls from outside and callbacks on the executor must not overlap.
 */
#include "netstack/mdns/service.h"

#include <algorithm>
#include <random>

#include <asio/post.hpp>

#include "runtime/log/logger.h"

namespace netstack::mdns {

namespace {

constexpr const char* LOG_TARGET = "netstack::mdns";

// Random lower-case letters and digits, 32 to 63 of them: the instance name is not the peer id, so
// that the name alone does not identify the node.
std::string random_peer_name() {
  static constexpr std::string_view ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  // A DNS label holds at most 63 bytes, so the upper bound keeps the name within one label. Both
  // ends of the distribution are inclusive, which is also why the next line subtracts one from the
  // alphabet's size.
  std::uniform_int_distribution<size_t> length(32, 63);
  std::uniform_int_distribution<size_t> pick(0, ALPHABET.size() - 1);
  std::string name(length(random), ' ');
  for (char& c : name) c = ALPHABET[pick(random)];
  return name;
}

// Keeps the order of the subnets. The announced list depends on that order and is compared element
// by element to detect changes.
std::vector<Ip4Address> addresses_of(const std::vector<Ip4Subnet>& subnets) {
  std::vector<Ip4Address> addresses;
  addresses.reserve(subnets.size());
  for (const Ip4Subnet& subnet : subnets) addresses.push_back(subnet.address);
  return addresses;
}

std::string ip4_text(const Ip4Address& address) {
  return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." + std::to_string(address[2]) + "." +
         std::to_string(address[3]);
}

}  // namespace

rt::Expected<std::unique_ptr<MdnsService>, std::error_code> MdnsService::create(asio::any_io_executor executor,
                                                                                MdnsConfig config) {
  // The executor is copied here because it is still needed for the service, into which it is moved
  // below. Without a monitor no service is made, and the caller gets the monitor's error.
  auto monitor = make_platform_interface_monitor(executor);
  if (!monitor) return rt::unexpected(monitor.error());
  return create(std::move(executor), std::move(config), std::move(*monitor));
}

std::unique_ptr<MdnsService> MdnsService::create(asio::any_io_executor executor, MdnsConfig config,
                                                 std::unique_ptr<InterfaceMonitor> monitor) {
  return std::unique_ptr<MdnsService>(new MdnsService(std::move(executor), std::move(config), std::move(monitor)));
}

// The random name is drawn once here, so the service announces itself under the same instance name
// on each interface for as long as it exists.
MdnsService::MdnsService(asio::any_io_executor executor, MdnsConfig config, std::unique_ptr<InterfaceMonitor> monitor)
    : executor_(executor),
      config_(std::move(config)),
      monitor_(std::move(monitor)),
      peer_name_(random_peer_name()),
      expiry_timer_(executor) {}

MdnsService::~MdnsService() { stop(); }

// A call while running does nothing, and neither does one after stop(), which gives up the
// monitor: a service runs once. The handler is stored before the monitor starts, so that it is in
// place before the first interface event.
void MdnsService::start(EventHandler handler) {
  if (running_ || !monitor_) return;
  running_ = true;
  handler_ = std::move(handler);
  monitor_->start([this](const InterfaceEvent& event) { on_interface_event(event); });
}

// Renewing life_ comes first, so that callbacks already queued find their token dead. The monitor
// is stopped before the interfaces are cleared, because its callback captures `this` and would add
// entries again. The destructor calls this too, and a second call returns at once.
void MdnsService::stop() {
  if (!running_) return;
  running_ = false;
  life_.renew();  // posted events and timer callbacks of this run are void now
  monitor_->stop();
  monitor_.reset();
  for (auto& [index, interface] : interfaces_) close_responder(interface);
  interfaces_.clear();
  expiry_timer_.cancel();
  expiry_armed_.reset();
  table_ = PeerTable();
  handler_ = nullptr;
}

// Interfaces that are known but down, without multicast or without an address have no socket and
// are left out, as are those whose socket failed to open.
std::vector<uint32_t> MdnsService::active_interfaces() const {
  std::vector<uint32_t> active;
  for (auto& [index, interface] : interfaces_) {
    if (interface.socket) active.push_back(index);
  }
  return active;
}

void MdnsService::set_listen_addresses(std::vector<Multiaddr> addresses) {
  listen_addresses_ = std::move(addresses);
  refresh_announcements();
}

// An address already in the list returns early, so adding it again causes no new announcement.
void MdnsService::add_listen_address(const Multiaddr& address) {
  if (std::find(listen_addresses_.begin(), listen_addresses_.end(), address) != listen_addresses_.end()) return;
  listen_addresses_.push_back(address);
  refresh_announcements();
}

void MdnsService::remove_listen_address(const Multiaddr& address) {
  auto gone = std::remove(listen_addresses_.begin(), listen_addresses_.end(), address);
  if (gone == listen_addresses_.end()) return;
  listen_addresses_.erase(gone, listen_addresses_.end());
  refresh_announcements();
}

void MdnsService::on_interface_event(const InterfaceEvent& event) {
  if (const auto* link = std::get_if<LinkUpdated>(&event)) {
    // operator[] creates the entry if needed, so link and address events for a new interface may
    // come in either order. reconcile then decides from what is known so far.
    Interface& interface = interfaces_[link->index];
    interface.name = link->name;
    interface.up = link->up;
    interface.multicast = link->multicast;
    reconcile(link->index);
  } else if (const auto* removed = std::get_if<LinkRemoved>(&event)) {
    if (auto found = interfaces_.find(removed->index); found != interfaces_.end()) {
      // The responder is closed before the entry goes. Callbacks still queued for this index look
      // it up again and find nothing.
      close_responder(found->second);
      interfaces_.erase(found);
    }
  } else if (const auto* added = std::get_if<AddressAdded>(&event)) {
    Interface& interface = interfaces_[added->index];
    auto& subnets = interface.subnets;
    auto known = std::find_if(subnets.begin(), subnets.end(),
                              [&](const Ip4Subnet& subnet) { return subnet.address == added->address; });
    if (known == subnets.end()) {
      subnets.push_back(Ip4Subnet{added->address, added->prefix_length});
    } else {
      // An address reported again is not added twice, but its prefix length may have changed, and
      // that decides which senders and addresses count as on the link.
      known->prefix_length = added->prefix_length;
    }
    reconcile(added->index);
  } else if (const auto* lost = std::get_if<AddressRemoved>(&event)) {
    if (auto found = interfaces_.find(lost->index); found != interfaces_.end()) {
      auto& subnets = found->second.subnets;
      subnets.erase(std::remove_if(subnets.begin(), subnets.end(),
                                   [&](const Ip4Subnet& subnet) { return subnet.address == lost->address; }),
                    subnets.end());
      reconcile(lost->index);
    }
  }
}

// Brings the socket in line with the interface's state after a change, then announces if the
// address list differs. Losing the last address, for example, leaves `subnets` empty and closes
// the socket; a later address opens it again, with a new query and announcement.
void MdnsService::reconcile(uint32_t index) {
  Interface& interface = interfaces_[index];
  bool eligible = interface.up && interface.multicast && !interface.subnets.empty();
  if (eligible && !interface.socket) {
    open_responder(index, interface);
  } else if (!eligible && interface.socket) {
    P2P_DEBUG(LOG_TARGET, "interface down", field("interface", interface.name));
    close_responder(interface);
  }
  // Covers both an interface that is not eligible and one whose socket could not be opened;
  // neither can announce.
  if (!interface.socket) return;
  auto announced = addresses_for_interface(listen_addresses_, addresses_of(interface.subnets), config_.local_peer_id);
  // Comparing first keeps events that change nothing, such as a repeated link update, from sending
  // traffic. A newly opened responder starts with an empty list, so it announces as soon as there
  // is one address to offer.
  if (announced != interface.announced) {
    interface.announced = std::move(announced);
    announce(index, interface);
  }
}

void MdnsService::open_responder(uint32_t index, Interface& interface) {
  auto socket = InterfaceSocket::open(
      executor_, index,
      [this, index](std::span<const uint8_t> datagram, const asio::ip::udp::endpoint& sender) {
        on_datagram(index, datagram, sender);
      });
  if (!socket) {
    // Retried at the interface's next change.
    P2P_WARN(LOG_TARGET, "cannot open the mDNS socket", field("interface", interface.name),
             field("error", socket.error().message()));
    return;
  }
  P2P_DEBUG(LOG_TARGET, "interface up", field("interface", interface.name),
            field("address", ip4_text(interface.subnets.front().address)));
  interface.socket = std::move(*socket);
  // State from an earlier opening must not carry over: an old list would suppress the first
  // announcement, and an old last_response would delay it.
  interface.announced.clear();
  interface.query_timer = std::make_unique<asio::steady_timer>(executor_);
  interface.response_timer = std::make_unique<asio::steady_timer>(executor_);
  interface.last_response.reset();
  interface.answer_due.reset();
  interface.repeat_due.reset();
  interface.socket->send_to_group(build_query());
  // The smaller of the two is taken, so a configured interval shorter than the first delay is
  // respected from the start.
  interface.next_query_delay = std::min(FIRST_QUERY_REPEAT_DELAY, config_.query_interval);
  schedule_query(index);
}

// Leaves the name, the flags and the subnets in place, since reconcile needs them to open the
// interface again. Both timers may be null when the socket was never opened, hence the checks.
void MdnsService::close_responder(Interface& interface) {
  if (interface.query_timer) interface.query_timer->cancel();
  interface.query_timer.reset();
  if (interface.response_timer) interface.response_timer->cancel();
  interface.response_timer.reset();
  interface.answer_due.reset();
  interface.repeat_due.reset();
  interface.socket.reset();
  interface.announced.clear();
}

void MdnsService::schedule_query(uint32_t index) {
  Interface& interface = interfaces_[index];
  interface.query_timer->expires_after(interface.next_query_delay);
  interface.query_timer->async_wait([this, index, life = life_.token()](const std::error_code& error) {
    // The token is tested before any member is touched, because the service may be gone by the
    // time the handler runs. The interface is then found by index rather than by a captured
    // reference, which would dangle once its entry is erased.
    if (!life.alive() || error) return;
    auto found = interfaces_.find(index);
    if (found == interfaces_.end() || !found->second.socket) return;
    Interface& queried = found->second;
    queried.socket->send_to_group(build_query());
    // The delay doubles up to the configured interval. With a first delay of D and an interval of
    // 10D, the waits are D, 2D, 4D, 8D and then 10D each time.
    queried.next_query_delay = std::min(queried.next_query_delay * 2, config_.query_interval);
    schedule_query(index);
  });
}

// Called when the listen addresses change. Each open interface is compared separately, so an
// address that belongs to one interface causes no traffic on the others.
void MdnsService::refresh_announcements() {
  for (auto& [index, interface] : interfaces_) {
    if (!interface.socket) continue;
    auto announced = addresses_for_interface(listen_addresses_, addresses_of(interface.subnets), config_.local_peer_id);
    if (announced == interface.announced) continue;
    interface.announced = std::move(announced);
    announce(index, interface);
  }
}

void MdnsService::announce(uint32_t index, Interface& interface) {
  // Set before answer(), so that the timer armed there takes the repeat into account. A further
  // change overwrites the deadline, so a burst of changes is followed by one repeat, counted from
  // the last of them.
  interface.repeat_due = PeerTable::Clock::now() + ANNOUNCEMENT_REPEAT_DELAY;
  answer(index, interface);
}

void MdnsService::answer(uint32_t index, Interface& interface) {
  // Queries that arrive within the spacing share one answer, sent with the addresses current then: no
  // query is left unanswered, and a flood of them cannot make us flood the link.
  auto now = PeerTable::Clock::now();
  // With a spacing of S and a response sent at 0, a query at 0.2S sets answer_due to S and arms
  // the timer; one at 0.7S finds it set and returns. Both are served by the response at S.
  if (!interface.last_response || now - *interface.last_response >= MIN_ANSWER_SPACING) {
    send_response(index, interface, now);
    return;
  }
  if (interface.answer_due) return;
  interface.answer_due = *interface.last_response + MIN_ANSWER_SPACING;
  arm_response_timer(index, interface);
}

void MdnsService::send_response(uint32_t index, Interface& interface, PeerTable::Clock::time_point now) {
  // Whatever was due by now goes out with this response.
  interface.answer_due.reset();
  // A repeat that lies in the future is kept, so a response to a query in the meantime does not
  // replace it.
  if (interface.repeat_due && *interface.repeat_due <= now) interface.repeat_due.reset();
  // A DNS time-to-live is an unsigned 32-bit number. Clamping turns a negative value into 0 and an
  // oversized one into the maximum, where a plain cast would wrap around.
  auto ttl = static_cast<uint32_t>(std::clamp<int64_t>(config_.ttl.count(), 0, UINT32_MAX));
  auto packets = build_responses(peer_name_, interface.announced, ttl);
  if (!packets.empty()) {
    for (auto& packet : packets) interface.socket->send_to_group(packet);
    // Recorded just when something was sent. Otherwise a query received while there is nothing to
    // announce would hold back the first real announcement.
    interface.last_response = now;
  }
  arm_response_timer(index, interface);
}

// One timer serves both deadlines and waits for the earlier. If that falls within the spacing, it
// is moved back: with a response at 0, a spacing of S and a repeat due at 0.5S, the timer fires at
// S, and the response then also covers an answer due at S.
void MdnsService::arm_response_timer(uint32_t index, Interface& interface) {
  std::optional<PeerTable::Clock::time_point> due = interface.answer_due;
  if (interface.repeat_due && (!due || *interface.repeat_due < *due)) due = interface.repeat_due;
  if (!due) {
    interface.response_timer->cancel();
    return;
  }
  if (interface.last_response) due = std::max(*due, *interface.last_response + MIN_ANSWER_SPACING);
  // Re-arming cancels the wait for the old deadline; its handler sees operation_aborted.
  interface.response_timer->expires_at(*due);
  interface.response_timer->async_wait([this, index, life = life_.token()](const std::error_code& error) {
    if (!life.alive() || error) return;
    auto found = interfaces_.find(index);
    if (found == interfaces_.end() || !found->second.socket) return;
    send_response(index, found->second, PeerTable::Clock::now());
  });
}

void MdnsService::on_datagram(uint32_t index, std::span<const uint8_t> datagram, const asio::ip::udp::endpoint& sender) {
  auto found = interfaces_.find(index);
  // Subnets are kept for IPv4 alone, so a sender with another kind of address could not be checked
  // against the link.
  if (found == interfaces_.end() || !found->second.socket || !sender.address().is_v4()) return;
  Interface& interface = found->second;
  const Ip4Address source = sender.address().to_v4().to_bytes();
  // RFC 6762 section 11: only hosts on the link speak mDNS to us; a datagram from elsewhere was
  // routed or forged.
  if (!from_link(interface.subnets, source)) {
    P2P_TRACE(LOG_TARGET, "ignored a message from off the link", field("interface", interface.name),
              field("from", sender.address().to_string()));
    return;
  }
  auto message = parse_dns_message(datagram);
  if (!message) {
    P2P_TRACE(LOG_TARGET, "ignored a malformed message", field("from", sender.address().to_string()),
              field("error", describe(message.error())));
    return;
  }
  P2P_TRACE(LOG_TARGET, message->is_response() ? "response received" : "query received",
            field("interface", index), field("from", sender.address().to_string()));
  // is_peer_query is false for responses, so a message takes at most one of the two paths. Queries
  // for other services match neither and get no reply.
  if (is_peer_query(*message)) {
    // Answered by multicast, our own queries included: other nodes learn of us from those answers too.
    answer(index, interface);
    return;
  }
  if (message->is_response()) on_response(*message, interface, source);
}

void MdnsService::on_response(const DnsMessage& message, const Interface& interface, const Ip4Address& source) {
  // One time is taken for the whole message, so pairs with equal time-to-live in it are observed
  // at the same moment.
  auto now = PeerTable::Clock::now();
  std::vector<ReportedPair> discovered;
  std::vector<ReportedPair> expired;
  // A pair evicted and announced again within one response (or the other way round) is no change.
  auto report = [](std::vector<ReportedPair>& to, std::vector<ReportedPair>& cancelled, ReportedPair pair) {
    auto earlier = std::find(cancelled.begin(), cancelled.end(), pair);
    if (earlier != cancelled.end()) {
      cancelled.erase(earlier);
    } else {
      to.push_back(std::move(pair));
    }
  };
  for (AnnouncedAddress& announced : read_announced_addresses(message)) {
    // The multicast answers sent here may come back to this socket, and the node must not report
    // itself as a discovered peer.
    if (announced.peer == config_.local_peer_id) continue;
    // Checked for each address, so one that lies off the link is dropped without losing the others
    // in the same response.
    if (!points_on_link(interface.subnets, announced.address)) {
      P2P_TRACE(LOG_TARGET, "ignored an address off the link", field("peer", announced.peer),
                field("address", announced.address));
      continue;
    }
    // Must be computed before the next line moves the address out of `announced`.
    const bool self_announced = points_at_source(source, announced.address);
    PeerAddress pair{std::move(announced.peer), std::move(announced.address)};
    auto observed = table_.observe(pair, source, std::chrono::seconds(announced.ttl_seconds), now);
    if (!observed.evicted.empty() && !table_full_reported_) {
      // Once until an announcement lapses, so that a flood of announcements cannot flood the log as well.
      table_full_reported_ = true;
      P2P_WARN(LOG_TARGET, "too many discovered addresses, forgetting the least recently announced",
               field("from", ip4_text(source)));
    }
    // Evictions are reported before the change that caused them, in the order in which the table
    // underwent them.
    for (auto& gone : observed.evicted) {
      P2P_DEBUG(LOG_TARGET, "expired", field("peer", gone.peer), field("address", gone.address));
      report(expired, discovered, ReportedPair{std::move(gone)});
    }
    switch (observed.change) {
      case PeerTable::Change::Discovered:
        P2P_DEBUG(LOG_TARGET, "discovered", field("peer", pair.peer), field("address", pair.address));
        report(discovered, expired, ReportedPair{std::move(pair), self_announced});
        break;
      case PeerTable::Change::Expired:
        P2P_DEBUG(LOG_TARGET, "expired", field("peer", pair.peer), field("address", pair.address));
        report(expired, discovered, ReportedPair{std::move(pair)});
        break;
      case PeerTable::Change::Ignored:
        P2P_TRACE(LOG_TARGET, "ignored a goodbye from a host that did not announce the address",
                  field("peer", pair.peer), field("from", ip4_text(source)));
        break;
      // Neither of these leads to an event, but the table's next deadline may have moved, which
      // schedule_expiry picks up after the loop.
      case PeerTable::Change::Refreshed:
      case PeerTable::Change::Withdrawn:
        break;
    }
  }
  // Each kind is sent as one event for the whole message. When both occur, discoveries are posted
  // ahead of expiries.
  if (!discovered.empty()) emit(MdnsEventKind::Discovered, std::move(discovered));
  if (!expired.empty()) emit(MdnsEventKind::Expired, std::move(expired));
  schedule_expiry();
}

void MdnsService::schedule_expiry() {
  auto deadline = table_.next_deadline();
  // expiry_armed_ holds the deadline of the pending wait, or nothing. If the table's earliest
  // deadline is the same, or both are empty, the wait stands and the timer is left alone.
  if (deadline == expiry_armed_) return;
  expiry_armed_ = deadline;
  if (!deadline) {
    expiry_timer_.cancel();
    return;
  }
  // Re-arming cancels the wait for the old deadline; its handler sees operation_aborted.
  expiry_timer_.expires_at(*deadline);
  expiry_timer_.async_wait([this, life = life_.token()](const std::error_code& error) {
    if (!life.alive() || error) return;
    // The wait is over, so its deadline is forgotten first. Otherwise schedule_expiry could find
    // an equal deadline in the table, take it for armed and leave the timer idle.
    expiry_armed_.reset();
    on_expiry_timer();
  });
}

void MdnsService::on_expiry_timer() {
  std::vector<ReportedPair> lapsed;
  for (auto& pair : table_.expire(PeerTable::Clock::now())) {
    P2P_DEBUG(LOG_TARGET, "expired", field("peer", pair.peer), field("address", pair.address));
    lapsed.push_back(ReportedPair{std::move(pair)});
  }
  if (!lapsed.empty()) {
    // A lapse ends the period covered by the table-full warning, so the next eviction is logged as
    // a warning again.
    table_full_reported_ = false;
    emit(MdnsEventKind::Expired, std::move(lapsed));
  }
  // Needed even if nothing lapsed, because the timer is idle now and later deadlines would
  // otherwise pass unnoticed.
  schedule_expiry();
}

void MdnsService::emit(MdnsEventKind kind, std::vector<ReportedPair> peers) {
  // Posting keeps the handler from running while a caller here is still working on the table or an
  // interface. The event travels inside the lambda, which is mutable so that it can be moved out
  // to the handler. If stop() runs in between, the token is dead and the event is dropped.
  asio::post(executor_, [this, life = life_.token(), event = MdnsEvent{kind, std::move(peers)}]() mutable {
    if (!life.alive() || !handler_) return;
    handler_(std::move(event));
  });
}

// Gives the pairs in order, separated by commas: two lapsed pairs read "Expired([(id1, address1),
// (id2, address2)])", and an empty list gives "Expired([])".
std::string MdnsEvent::to_string() const {
  std::string text = kind == MdnsEventKind::Discovered ? "Discovered([" : "Expired([";
  for (size_t i = 0; i < peers.size(); ++i)
    text += (i ? ", (" : "(") + peers[i].peer.to_base58() + ", " + peers[i].address.to_string() + ")";
  return text + "])";
}

}  // namespace netstack::mdns
