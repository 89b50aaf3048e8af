#pragma once
// A user-space UDP relay: datagrams that clients send to the listening socket go on to one forward
// address, and the answers come back to the client that caused them. Each client gets its own
// upstream socket, as behind a NAT, so two clients (a QUIC peer and its restarted successor) never
// share a path. Every datagram, in both directions, passes the same impairments and then a bottleneck
// link of its direction's own.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "runtime/expected.h"
#include "runtime/liveness.h"
#include "tools/relay/bottleneck.h"
#include "tools/relay/impairment.h"

namespace relay {

using asio::ip::udp;

// Where the relay's progress lines go ("client IP:PORT", "blackhole on at T s"); empty for silence.
using Report = std::function<void(const std::string& line)>;

// Runs on the io_context's single thread.
class UdpRelay {
 public:
  static rt::Expected<std::unique_ptr<UdpRelay>, std::string> create(asio::io_context& io, udp::endpoint listen,
                                                                    udp::endpoint forward, ImpairmentConfig impairments,
                                                                    LinkConfig link, Blackhole blackhole,
                                                                    Report report = {});
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  udp::endpoint local_endpoint() const { return listener_.local_endpoint(); }
  // Inverts the blackhole's state now and reports the new state.
  void toggle_blackhole();
  // Turns the blackhole on or off now, whatever its schedule says; reports the state when it changed.
  void set_blackhole(bool on);
  const Counters& counters(Direction direction) const { return counters_[static_cast<size_t>(direction)]; }
  // Both directions together.
  Counters counters() const;

 private:
  struct Session {
    explicit Session(asio::io_context& io) : upstream(io) {}
    udp::endpoint client;
    udp::socket upstream;
    udp::endpoint from;
    std::array<uint8_t, 65536> buffer{};
  };

  // A datagram admitted to the bottleneck, sent once it has crossed.
  struct InFlight {
    Bottleneck::Clock::time_point departure;
    std::vector<uint8_t> bytes;
    udp::socket* out;
    udp::endpoint to;
  };
  // One direction's bottleneck and the datagrams on it, in order of departure.
  struct Link {
    Link(asio::io_context& io, LinkConfig config) : bottleneck(config), departure_timer(io) {}
    Bottleneck bottleneck;
    std::deque<InFlight> in_flight;
    asio::steady_timer departure_timer;  // set to the front's departure while in_flight is not empty
  };

  UdpRelay(asio::io_context& io, udp::socket listener, udp::endpoint forward, ImpairmentConfig impairments,
           LinkConfig link, Blackhole blackhole, Report report);
  void receive_from_clients();
  void receive_from_forward(Session& session);
  Session* session_for(const udp::endpoint& client);
  // Takes one datagram through the impairments, in order: blackhole, loss, duplicates and hold-back,
  // then, once its delay has passed, through the bottleneck, and sends what survives on `out` to `to`.
  void pass(Direction direction, std::span<const uint8_t> datagram, udp::socket& out, const udp::endpoint& to);
  void send_after(Direction direction, std::span<const uint8_t> datagram, int copies, Millis delay, udp::socket& out,
                  const udp::endpoint& to);
  // Queues the datagram on its direction's bottleneck, or drops it at the tail.
  void enter_link(Direction direction, std::span<const uint8_t> datagram, udp::socket& out, const udp::endpoint& to);
  // Sends what is due on the link and waits for the next departure.
  void depart_when_due(Direction direction);
  void send(Direction direction, std::span<const uint8_t> datagram, udp::socket& out, const udp::endpoint& to);
  void watch_blackhole_schedule();
  void report_blackhole_state();
  std::chrono::duration<double> elapsed() const { return std::chrono::steady_clock::now() - start_; }

  asio::io_context& io_;
  udp::socket listener_;
  udp::endpoint forward_;
  ImpairmentPlan plan_;
  Blackhole blackhole_;
  Report report_;
  asio::steady_timer schedule_timer_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  udp::endpoint client_from_;
  std::array<uint8_t, 65536> client_buffer_{};
  std::map<udp::endpoint, std::unique_ptr<Session>> sessions_;
  std::array<Link, 2> links_;           // indexed by Direction
  std::array<Counters, 2> counters_{};  // indexed by Direction
  rt::Liveness liveness_;               // for datagrams held back on a timer or on a link
};

}  // namespace relay
