#pragma once
// Test support: a transport that hands everything to another one and writes down when each dial
// starts and how it ends, so a test can tell in which order a swarm's dials ran.
#include <memory>
#include <string>
#include <vector>

#include "netstack/core/connection.h"

namespace netstack::testing {

// Lines "start <address>", "connected <address>" and "failed <address>" in the order they happened.
// Runs on the wrapped transport's worker thread only; read the log there too.
class RecordingTransport final : public Transport {
 public:
  explicit RecordingTransport(std::shared_ptr<Transport> inner) : inner_(std::move(inner)) {}

  const std::vector<std::string>& log() const { return log_; }

  void set_listener_events(std::function<void(ListenerEvent)> sink) override {
    inner_->set_listener_events(std::move(sink));
  }
  rt::Expected<ListenerId, ListenError> listen(const Multiaddr& address) override { return inner_->listen(address); }
  void remove_listener(ListenerId listener) override { inner_->remove_listener(listener); }
  asio::awaitable<rt::Expected<std::shared_ptr<Connection>, DialFailure>> dial(
      const Multiaddr& address, std::optional<PeerId> expected_peer) override {
    log_.push_back("start " + address.to_string());
    auto result = co_await inner_->dial(address, std::move(expected_peer));
    log_.push_back((result ? "connected " : "failed ") + address.to_string());
    co_return result;
  }

 private:
  std::shared_ptr<Transport> inner_;
  std::vector<std::string> log_;
};

}  // namespace netstack::testing
