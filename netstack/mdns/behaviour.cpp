#include "netstack/mdns/behaviour.h"

#include <asio/post.hpp>

#include "netstack/swarm/idle_handler.h"
#include "runtime/run_and_wait.h"

namespace netstack::mdns {

rt::Expected<Behaviour, std::error_code> Behaviour::create(asio::any_io_executor worker, asio::any_io_executor node,
                                                           MdnsConfig config) {
  auto monitor = make_platform_interface_monitor(worker);
  if (!monitor) return rt::unexpected(monitor.error());
  return create(std::move(worker), std::move(node), std::move(config), std::move(*monitor));
}

Behaviour Behaviour::create(asio::any_io_executor worker, asio::any_io_executor node, MdnsConfig config,
                            std::unique_ptr<InterfaceMonitor> monitor) {
  // Made here, but from now on used only on the worker.
  auto service = MdnsService::create(worker, std::move(config), std::move(monitor));
  return Behaviour(std::move(worker), std::move(node), std::move(service));
}

Behaviour::Behaviour(asio::any_io_executor worker, asio::any_io_executor node, std::unique_ptr<MdnsService> service)
    : worker_(worker), node_(node), inbox_(std::make_shared<Inbox>()) {
  // The last owner may let go on any thread; the service itself always ends on the worker. If the worker
  // no longer runs, dropping the queued work still destroys it.
  service_ = std::shared_ptr<MdnsService>(service.release(), [worker](MdnsService* raw) {
    asio::post(worker, [owned = std::unique_ptr<MdnsService>(raw)] {});
  });
  asio::post(worker_, [service = service_, node = node_, inbox = inbox_] {
    service->start([node, inbox](MdnsEvent event) {
      asio::post(node, [inbox, event = std::move(event)]() mutable {
        inbox->events.push_back(std::move(event));
        if (inbox->wake) inbox->wake();
      });
    });
  });
}

Behaviour::~Behaviour() {
  if (!service_) return;  // moved from
  // Waits, so that no event is handed to the node executor once the owner has gone. The service ends
  // on the worker, which owns its sockets and timers.
  rt::run_and_wait(worker_, [service = std::move(service_)]() mutable {
    service->stop();
    service.reset();
  });
}

rt::Expected<std::unique_ptr<Behaviour::Handler>, swarm::ConnectionDenied> Behaviour::handle_established_connection(
    const swarm::ConnectionInfo&) {
  return std::unique_ptr<Handler>(std::make_unique<swarm::IdleHandler>());
}

void Behaviour::on_swarm_event(const swarm::FromSwarm& event) {
  if (const auto* added = std::get_if<swarm::NewListenAddr>(&event)) {
    asio::post(worker_, [service = service_, address = added->address] { service->add_listen_address(address); });
  } else if (const auto* expired = std::get_if<swarm::ExpiredListenAddr>(&event)) {
    asio::post(worker_,
               [service = service_, address = expired->address] { service->remove_listen_address(address); });
  }
}

std::optional<swarm::BehaviourAction<MdnsEvent, swarm::NoEvent>> Behaviour::poll() {
  if (inbox_->events.empty()) return std::nullopt;
  MdnsEvent event = std::move(inbox_->events.front());
  inbox_->events.pop_front();
  return swarm::GenerateEvent<MdnsEvent>{std::move(event)};
}

void Behaviour::set_waker(std::function<void()> wake) { inbox_->wake = std::move(wake); }

}  // namespace netstack::mdns
