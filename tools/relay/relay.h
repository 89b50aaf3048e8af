#pragma once
// A user-space UDP relay: datagrams that clients send to the listening socket go on to one forward
// address, and the answers come back to the client that caused them. Each client gets its own
// upstream socket, as behind a NAT, so two clients (a QUIC peer and its restarted successor) never
// share a path. Every datagram, in both directions, passes the same impairments.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "runtime/expected.h"
#include "tools/relay/impairment.h"

namespace relay {

using asio::ip::udp;

// Runs on the io_context's single thread.
class UdpRelay {
 public:
  static rt::Expected<std::unique_ptr<UdpRelay>, std::string> create(asio::io_context& io, udp::endpoint listen,
                                                                    udp::endpoint forward, ImpairmentConfig impairments,
                                                                    Blackhole blackhole);
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  udp::endpoint local_endpoint() const { return listener_.local_endpoint(); }
  // Inverts the blackhole's state now and prints the new state.
  void toggle_blackhole();
  const Counters& counters() const { return counters_; }

 private:
  struct Session {
    explicit Session(asio::io_context& io) : upstream(io) {}
    udp::endpoint client;
    udp::socket upstream;
    udp::endpoint from;
    std::array<uint8_t, 65536> buffer{};
  };

  UdpRelay(asio::io_context& io, udp::socket listener, udp::endpoint forward, ImpairmentConfig impairments,
           Blackhole blackhole);
  void receive_from_clients();
  void receive_from_forward(Session& session);
  Session* session_for(const udp::endpoint& client);
  // Applies the impairments to one datagram and sends what survives on `out` to `to`.
  void pass(std::span<const uint8_t> datagram, udp::socket& out, const udp::endpoint& to);
  void send(std::span<const uint8_t> datagram, udp::socket& out, const udp::endpoint& to);
  void watch_blackhole_schedule();
  void print_blackhole_state();
  std::chrono::duration<double> elapsed() const { return std::chrono::steady_clock::now() - start_; }

  asio::io_context& io_;
  udp::socket listener_;
  udp::endpoint forward_;
  ImpairmentPlan plan_;
  Blackhole blackhole_;
  asio::steady_timer schedule_timer_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  udp::endpoint client_from_;
  std::array<uint8_t, 65536> client_buffer_{};
  std::map<udp::endpoint, std::unique_ptr<Session>> sessions_;
  Counters counters_;
};

}  // namespace relay
