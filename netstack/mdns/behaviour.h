#pragma once
// mDNS discovery as a module of the swarm: the service runs on the stack's worker ("swarm-rt"), follows
// the node's listen addresses from the swarm's notifications, and hands its discovery and expiry events
// to the node as module outputs. It installs no stream protocol and never refuses a connection.
#include <deque>
#include <memory>
#include <system_error>

#include <asio/any_io_executor.hpp>

#include "netstack/mdns/service.h"
#include "netstack/swarm/behaviour.h"

namespace netstack::mdns {

// Node thread only. The worker must keep running until it is destroyed.
class Behaviour final : public swarm::NetworkBehaviour<swarm::NoEvent, swarm::NoEvent, MdnsEvent> {
 public:
  // Sets up interface monitoring (failing with the operating system's error) and starts the service on
  // `worker`; `node` is the executor of the node thread, where events are handed over.
  static rt::Expected<Behaviour, std::error_code> create(asio::any_io_executor worker, asio::any_io_executor node,
                                                         MdnsConfig config);
  // The same with a given interface monitor (another platform's, or a test's).
  static Behaviour create(asio::any_io_executor worker, asio::any_io_executor node, MdnsConfig config,
                          std::unique_ptr<InterfaceMonitor> monitor);

  Behaviour(Behaviour&&) noexcept = default;
  Behaviour& operator=(Behaviour&&) noexcept = default;
  // Stops the service on the worker and waits until it has.
  ~Behaviour() override;

  rt::Expected<std::unique_ptr<Handler>, swarm::ConnectionDenied> handle_established_connection(
      const swarm::ConnectionInfo& info) override;
  void on_swarm_event(const swarm::FromSwarm& event) override;
  void on_connection_handler_event(const PeerId&, ConnectionId, swarm::NoEvent) override {}
  std::optional<swarm::BehaviourAction<MdnsEvent, swarm::NoEvent>> poll() override;
  void set_waker(std::function<void()> wake) override;

 private:
  // What the worker hands to the node thread; touched on the node thread only.
  struct Inbox {
    std::deque<MdnsEvent> events;
    std::function<void()> wake;
  };

  Behaviour(asio::any_io_executor worker, asio::any_io_executor node, std::unique_ptr<MdnsService> service);

  asio::any_io_executor worker_;
  asio::any_io_executor node_;
  std::shared_ptr<Inbox> inbox_;
  // Used and destroyed on the worker only; the node thread merely passes it along.
  std::shared_ptr<MdnsService> service_;
};

}  // namespace netstack::mdns
