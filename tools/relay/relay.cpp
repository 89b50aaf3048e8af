#include "tools/relay/relay.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

namespace relay {
namespace {

// A burst from a fast sender must not overflow the kernel's default buffers: a datagram lost there is
// a loss no counter shows. The kernel caps the size at its own maximum.
constexpr int SOCKET_BUFFER_BYTES = 4 << 20;

// The IPv4 and UDP headers, which a real link carries with each datagram: a flood of small datagrams
// fills the bottleneck as it would on the wire, and an empty one still takes time to cross.
constexpr size_t HEADER_BYTES = 20 + 8;

// A refused size is ignored: the socket still works with the buffers it has.
void enlarge_buffers(udp::socket& socket) {
  std::error_code ignored;
  socket.set_option(asio::socket_base::receive_buffer_size(SOCKET_BUFFER_BYTES), ignored);
  socket.set_option(asio::socket_base::send_buffer_size(SOCKET_BUFFER_BYTES), ignored);
}

// RFC 9287: a short header (form bit 0) whose fixed bit is cleared.
bool is_greased_short_header(std::span<const uint8_t> datagram) {
  // The mask keeps the form bit and the fixed bit, so 0x3f counts while 0x40 and 0x80 do not. An
  // empty datagram has no first byte to read.
  return !datagram.empty() && (datagram[0] & 0xc0) == 0;
}

}  // namespace

// Socket errors come back as text instead of exceptions. The loops start only once the relay sits
// at its final address, because their handlers capture it.
rt::Expected<std::unique_ptr<UdpRelay>, std::string> UdpRelay::create(asio::io_context& io, udp::endpoint listen,
                                                                      udp::endpoint forward,
                                                                      ImpairmentConfig impairments, LinkConfig link,
                                                                      Blackhole blackhole, Report report) {
  std::error_code error;
  udp::socket listener(io);
  listener.open(listen.protocol(), error);
  // Each step runs only if the one before succeeded, so the message carries the first failure.
  if (!error) listener.bind(listen, error);
  if (error) return rt::unexpected("cannot listen on " + listen.address().to_string() + ":" +
                                   std::to_string(listen.port()) + ": " + error.message());
  enlarge_buffers(listener);
  std::unique_ptr<UdpRelay> relay(
      new UdpRelay(io, std::move(listener), forward, impairments, link, std::move(blackhole), std::move(report)));
  relay->receive_from_clients();
  relay->watch_blackhole_schedule();
  return relay;
}

UdpRelay::UdpRelay(asio::io_context& io, udp::socket listener, udp::endpoint forward, ImpairmentConfig impairments,
                   LinkConfig link, Blackhole blackhole, Report report)
    : io_(io),
      listener_(std::move(listener)),
      forward_(forward),
      plan_(impairments),
      blackhole_(std::move(blackhole)),
      report_(std::move(report)),
      schedule_timer_(io),
      links_{Link(io, link), Link(io, link)} {}

Counters UdpRelay::counters() const {
  Counters total = counters(Direction::ToServer);
  total += counters(Direction::ToClient);
  return total;
}

void UdpRelay::toggle_blackhole() {
  blackhole_.toggle();
  report_blackhole_state();
}

void UdpRelay::set_blackhole(bool on) {
  // Toggling inverts the state, so it must not happen when the state already matches.
  if (blackhole_.active(elapsed()) != on) toggle_blackhole();
}

void UdpRelay::report_blackhole_state() {
  if (!report_) return;
  // One clock reading serves both the state and the printed time, so the line describes a single
  // instant.
  const auto now = elapsed();
  report_(fmt::format("blackhole {} at {:.3f} s", blackhole_.active(now) ? "on" : "off", now.count()));
}

void UdpRelay::watch_blackhole_schedule() {
  const auto next = blackhole_.next_change(elapsed());
  if (!next) return;
  // The change is counted from start_, as elapsed() is, so a handler that runs late does not shift
  // the deadlines after it.
  schedule_timer_.expires_at(start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(*next));
  schedule_timer_.async_wait([this](std::error_code error) {
    if (error) return;
    report_blackhole_state();
    watch_blackhole_schedule();
  });
}

void UdpRelay::receive_from_clients() {
  listener_.async_receive_from(asio::buffer(client_buffer_), client_from_, [this](std::error_code error, size_t size) {
    if (error == asio::error::operation_aborted) return;
    if (!error) {
      if (Session* session = session_for(client_from_))
        pass(Direction::ToServer, std::span<const uint8_t>(client_buffer_.data(), size), session->upstream, forward_);
    }
    // Renewed only now, because the next receive overwrites client_buffer_ and client_from_, which
    // pass has just been reading.
    receive_from_clients();
  });
}

// Finds the client's session or makes one and starts its receive loop. Null means no socket could
// be opened, and the caller then lets the datagram go without counting it.
UdpRelay::Session* UdpRelay::session_for(const udp::endpoint& client) {
  auto found = sessions_.find(client);
  if (found != sessions_.end()) return found->second.get();
  auto session = std::make_unique<Session>(io_);
  std::error_code error;
  session->upstream.open(forward_.protocol(), error);
  // Port 0 lets the kernel pick a free port, which is how the forward address tells clients apart.
  if (!error) session->upstream.bind(udp::endpoint(forward_.protocol(), 0), error);
  if (error) {
    std::fprintf(stderr, "udp-relay: cannot open a socket for a new client: %s\n", error.message().c_str());
    // Nothing was stored, so the client's next datagram tries again.
    return nullptr;
  }
  enlarge_buffers(session->upstream);
  session->client = client;
  // Taken before the move empties the pointer; the Session itself stays where it is.
  Session& made = *session;
  sessions_.emplace(client, std::move(session));
  if (report_) report_(fmt::format("client {}:{}", client.address().to_string(), client.port()));
  receive_from_forward(made);
  return &made;
}

void UdpRelay::receive_from_forward(Session& session) {
  session.upstream.async_receive_from(
      asio::buffer(session.buffer), session.from, [this, &session](std::error_code error, size_t size) {
        if (error == asio::error::operation_aborted) return;
        // Only the forward address answers through this socket; a refused send (the other side not
        // listening yet) is reported here and changes nothing.
        if (!error && session.from == forward_)
          pass(Direction::ToClient, std::span<const uint8_t>(session.buffer.data(), size), listener_,
               session.client);
        receive_from_forward(session);
      });
}

void UdpRelay::pass(Direction direction, std::span<const uint8_t> datagram, udp::socket& out,
                    const udp::endpoint& to) {
  Counters& counters = counters_[static_cast<size_t>(direction)];
  ++counters.received;
  counters.greased += is_greased_short_header(datagram);
  counters.largest = std::max(counters.largest, datagram.size());
  if (counters.received <= counters.first_sizes.size()) counters.first_sizes[counters.received - 1] = datagram.size();
  if (blackhole_.active(elapsed())) {
    ++counters.blackholed;
    return;
  }
  const Decision decision = plan_.next();
  if (decision.drop) {
    ++counters.dropped;
    return;
  }
  counters.duplicated += decision.duplicate;
  counters.reordered += decision.reorder;
  send_after(direction, datagram, decision.duplicate ? 2 : 1, decision.send_after, out, to);
}

void UdpRelay::send_after(Direction direction, std::span<const uint8_t> datagram, int copies, Millis delay,
                          udp::socket& out, const udp::endpoint& to) {
  if (delay == Millis{0}) {
    for (int i = 0; i < copies; ++i) enter_link(direction, datagram, out, to);
    return;
  }
  // The handler shares ownership of the timer, since destroying it would cancel the wait, and of a
  // copy of the bytes.
  auto timer = std::make_shared<asio::steady_timer>(io_, delay);
  auto bytes = std::make_shared<std::vector<uint8_t>>(datagram.begin(), datagram.end());
  // A datagram still held back when the relay goes is lost with it.
  timer->async_wait([this, alive = liveness_.token(), timer, bytes, direction, copies, &out,
                     to](std::error_code error) {
    // This timer does not belong to the relay, so it can outlast it; the token is checked before
    // this or out is touched.
    if (error || !alive.alive()) return;
    for (int i = 0; i < copies; ++i) enter_link(direction, *bytes, out, to);
  });
}

void UdpRelay::enter_link(Direction direction, std::span<const uint8_t> datagram, udp::socket& out,
                          const udp::endpoint& to) {
  Link& link = links_[static_cast<size_t>(direction)];
  const auto now = Bottleneck::Clock::now();
  // A 1000-byte payload is charged as 1028 bytes.
  const auto departure = link.bottleneck.admit(datagram.size() + HEADER_BYTES, now);
  if (!departure) {
    ++counters_[static_cast<size_t>(direction)].queue_dropped;
    return;
  }
  // Even a datagram that is due at once must queue behind those still waiting, or it would
  // overtake them.
  if (*departure <= now && link.in_flight.empty()) {
    send(direction, datagram, out, to);
    return;
  }
  link.in_flight.push_back({*departure, std::vector<uint8_t>(datagram.begin(), datagram.end()), &out, to});
  // With more than one queued, a wait for the front is already pending, and setting the timer
  // again would cancel it.
  if (link.in_flight.size() == 1) depart_when_due(direction);
}

void UdpRelay::depart_when_due(Direction direction) {
  Link& link = links_[static_cast<size_t>(direction)];
  link.departure_timer.expires_at(link.in_flight.front().departure);
  // A departure that fired just before the relay went may still be queued to run after it.
  link.departure_timer.async_wait([this, alive = liveness_.token(), direction](std::error_code error) {
    if (error || !alive.alive()) return;
    Link& link = links_[static_cast<size_t>(direction)];
    const auto now = Bottleneck::Clock::now();
    // Several departures may have come due by the time the handler runs. Each is popped only after
    // its send, which reads from the queue's own entry.
    while (!link.in_flight.empty() && link.in_flight.front().departure <= now) {
      const InFlight& due = link.in_flight.front();
      send(direction, due.bytes, *due.out, due.to);
      link.in_flight.pop_front();
    }
    if (!link.in_flight.empty()) depart_when_due(direction);
  });
}

void UdpRelay::send(Direction direction, std::span<const uint8_t> datagram, udp::socket& out,
                    const udp::endpoint& to) {
  std::error_code error;
  out.send_to(asio::buffer(datagram.data(), datagram.size()), to, 0, error);
  // A failed send loses the datagram and shows only as a forwarded count that did not rise.
  if (!error) ++counters_[static_cast<size_t>(direction)].forwarded;
}

}  // namespace relay
