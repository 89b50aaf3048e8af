#pragma once
// One mDNS service on its own worker thread inside a network namespace, with the events it reported,
// for the namespace tests.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "netstack/identity/keypair.h"
#include "netstack/mdns/service.h"
#include "runtime/error.h"
#include "runtime/executor_thread.h"
#include "runtime/run_and_wait.h"
#include "tests/netns/netns_lab.h"

namespace mdns_test {

using Clock = std::chrono::steady_clock;

struct Seen {
  netstack::mdns::MdnsEventKind kind;
  netstack::mdns::PeerAddress pair;
  Clock::time_point at;
};

// The test thread drives it; the service runs on `thread`.
class MdnsNode {
 public:
  // Starts a service in `netns` that announces `listen` (texts of multiaddresses).
  static rt::Expected<std::unique_ptr<MdnsNode>, rt::Error> start(const std::string& netns, std::chrono::seconds ttl,
                                                                  std::chrono::milliseconds query_interval,
                                                                  const std::vector<std::string>& listen);
  ~MdnsNode();

  const netstack::PeerId& id() const { return id_; }
  // Replaces the addresses it announces (texts of multiaddresses; ones that do not parse are left out).
  void set_listen_addresses(const std::vector<std::string>& listen);
  // Stops the service (it stays silent from then on) and returns when it has.
  void stop();
  // Runs `work` on the service's thread and waits for it.
  template <class F>
  auto on_thread(F work) -> decltype(work()) {
    return rt::run_and_wait(thread_.executor(), std::move(work));
  }

  // Waits until an event of `kind` for `peer` at `address` was seen; returns when it was, if it was.
  std::optional<Clock::time_point> wait_for(netstack::mdns::MdnsEventKind kind, const netstack::PeerId& peer,
                                            const std::string& address, Clock::time_point deadline);
  std::vector<Seen> seen();
  std::vector<uint32_t> active_interfaces();

 private:
  explicit MdnsNode(netstack::PeerId id) : id_(std::move(id)) {}

  netstack::PeerId id_;
  rt::ExecutorThread thread_{"mdns-test"};
  std::unique_ptr<netstack::mdns::MdnsService> service_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
};

}  // namespace mdns_test
