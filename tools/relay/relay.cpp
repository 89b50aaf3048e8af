#include "tools/relay/relay.h"

#include <cstdio>

namespace relay {

rt::Expected<std::unique_ptr<UdpRelay>, std::string> UdpRelay::create(asio::io_context& io, udp::endpoint listen,
                                                                      udp::endpoint forward,
                                                                      ImpairmentConfig impairments,
                                                                      Blackhole blackhole) {
  std::error_code error;
  udp::socket listener(io);
  listener.open(listen.protocol(), error);
  if (!error) listener.bind(listen, error);
  if (error) return rt::unexpected("cannot listen on " + listen.address().to_string() + ":" +
                                   std::to_string(listen.port()) + ": " + error.message());
  std::unique_ptr<UdpRelay> relay(
      new UdpRelay(io, std::move(listener), forward, impairments, std::move(blackhole)));
  relay->receive_from_clients();
  relay->watch_blackhole_schedule();
  return relay;
}

UdpRelay::UdpRelay(asio::io_context& io, udp::socket listener, udp::endpoint forward, ImpairmentConfig impairments,
                   Blackhole blackhole)
    : io_(io),
      listener_(std::move(listener)),
      forward_(forward),
      plan_(impairments),
      blackhole_(std::move(blackhole)),
      schedule_timer_(io) {}

void UdpRelay::toggle_blackhole() {
  blackhole_.toggle();
  print_blackhole_state();
}

void UdpRelay::print_blackhole_state() {
  std::printf("blackhole %s at %.3f s\n", blackhole_.active(elapsed()) ? "on" : "off", elapsed().count());
  std::fflush(stdout);
}

void UdpRelay::watch_blackhole_schedule() {
  const auto next = blackhole_.next_change(elapsed());
  if (!next) return;
  schedule_timer_.expires_at(start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(*next));
  schedule_timer_.async_wait([this](std::error_code error) {
    if (error) return;
    print_blackhole_state();
    watch_blackhole_schedule();
  });
}

void UdpRelay::receive_from_clients() {
  listener_.async_receive_from(asio::buffer(client_buffer_), client_from_, [this](std::error_code error, size_t size) {
    if (error == asio::error::operation_aborted) return;
    if (!error) {
      if (Session* session = session_for(client_from_))
        pass(std::span<const uint8_t>(client_buffer_.data(), size), session->upstream, forward_);
    }
    receive_from_clients();
  });
}

UdpRelay::Session* UdpRelay::session_for(const udp::endpoint& client) {
  auto found = sessions_.find(client);
  if (found != sessions_.end()) return found->second.get();
  auto session = std::make_unique<Session>(io_);
  std::error_code error;
  session->upstream.open(forward_.protocol(), error);
  if (!error) session->upstream.bind(udp::endpoint(forward_.protocol(), 0), error);
  if (error) {
    std::fprintf(stderr, "udp-relay: cannot open a socket for a new client: %s\n", error.message().c_str());
    return nullptr;
  }
  session->client = client;
  Session& made = *session;
  sessions_.emplace(client, std::move(session));
  std::printf("client %s:%u\n", client.address().to_string().c_str(), client.port());
  std::fflush(stdout);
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
          pass(std::span<const uint8_t>(session.buffer.data(), size), listener_, session.client);
        receive_from_forward(session);
      });
}

void UdpRelay::pass(std::span<const uint8_t> datagram, udp::socket& out, const udp::endpoint& to) {
  ++counters_.received;
  if (blackhole_.active(elapsed())) {
    ++counters_.blackholed;
    return;
  }
  const Decision decision = plan_.next();
  if (decision.drop) {
    ++counters_.dropped;
    return;
  }
  counters_.duplicated += decision.duplicate;
  counters_.reordered += decision.reorder;
  const int copies = decision.duplicate ? 2 : 1;
  if (decision.send_after == Millis{0}) {
    for (int i = 0; i < copies; ++i) send(datagram, out, to);
    return;
  }
  auto timer = std::make_shared<asio::steady_timer>(io_, decision.send_after);
  auto bytes = std::make_shared<std::vector<uint8_t>>(datagram.begin(), datagram.end());
  timer->async_wait([this, timer, bytes, copies, &out, to](std::error_code error) {
    if (error) return;
    for (int i = 0; i < copies; ++i) send(*bytes, out, to);
  });
}

void UdpRelay::send(std::span<const uint8_t> datagram, udp::socket& out, const udp::endpoint& to) {
  std::error_code error;
  out.send_to(asio::buffer(datagram.data(), datagram.size()), to, 0, error);
  if (!error) ++counters_.forwarded;
}

}  // namespace relay
