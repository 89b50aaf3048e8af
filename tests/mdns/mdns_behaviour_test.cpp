// The mDNS module as the swarm drives it: listen addresses arrive as swarm notifications on the node
// thread, discovery and expiry leave as module outputs after a wake-up, the service runs on the worker.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "netstack/identity/keypair.h"
#include "netstack/mdns/behaviour.h"
#include "runtime/executor_thread.h"
#include "runtime/run_and_wait.h"
#include "tests/netns/netns_lab.h"

namespace mdns_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using netstack::Multiaddr;
using netstack::PeerId;
using netstack::mdns::Behaviour;
using netstack::mdns::MdnsEvent;
using netstack::mdns::MdnsEventKind;

template <class F>
auto run_on(rt::ExecutorThread& thread, F work) -> decltype(work()) {
  return rt::run_and_wait(thread.executor(), std::move(work));
}

// A node thread and a worker thread in one namespace, and the module between them.
class ModuleHost {
 public:
  explicit ModuleHost(const std::string& netns) : netns_(netns) {}

  ~ModuleHost() {
    run_on(node_, [this] { module_.reset(); });
    node_.shutdown();
    worker_.shutdown();
  }

  rt::Expected<void, rt::Error> start(std::chrono::seconds ttl) {
    for (auto* thread : {&node_, &worker_}) {
      if (auto entered = run_on(*thread, [this] { return netns::enter(netns_); }); !entered) {
        return rt::unexpected(rt::Error("cannot enter " + netns_, rt::Error(entered.error())));
      }
    }
    return run_on(node_, [this, ttl]() -> rt::Expected<void, rt::Error> {
      auto module = Behaviour::create(worker_.executor(), node_.executor(), {id_, ttl, 300ms});
      if (!module) return rt::unexpected(rt::Error("mDNS module", rt::Error(module.error().message())));
      module_ = std::make_unique<Behaviour>(std::move(*module));
      module_->set_waker([this] { drain(); });
      return {};
    });
  }

  void listen(const std::string& text, bool add) {
    auto address = *Multiaddr::parse(text);
    run_on(node_, [&] {
      if (add) {
        module_->on_swarm_event(netstack::swarm::NewListenAddr{1, address});
      } else {
        module_->on_swarm_event(netstack::swarm::ExpiredListenAddr{1, address});
      }
    });
  }

  bool wait_for(MdnsEventKind kind, const PeerId& peer, const std::string& text, Clock::time_point deadline) {
    auto address = *Multiaddr::parse(text);
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] {
      for (auto& event : events_) {
        if (event.kind != kind) continue;
        for (auto& pair : event.peers) {
          if (pair.peer == peer && pair.address == address) return true;
        }
      }
      return false;
    });
  }

  const PeerId& id() const { return id_; }

 private:
  // The swarm's work step: take every output the module has.
  void drain() {
    while (auto action = module_->poll()) {
      auto* generated = std::get_if<netstack::swarm::GenerateEvent<MdnsEvent>>(&*action);
      ASSERT_NE(generated, nullptr) << "the mDNS module only generates events";
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(generated->event));
      changed_.notify_all();
    }
  }

  std::string netns_;
  PeerId id_ = PeerId::from_public_key(netstack::Keypair::generate().public_key());
  rt::ExecutorThread node_{"mdns-node"};
  rt::ExecutorThread worker_{"swarm-rt"};
  std::unique_ptr<Behaviour> module_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<MdnsEvent> events_;
};

TEST(MdnsModule, FollowsListenAddressesAndReportsThroughPoll) {
  if (auto reason = netns::unavailable_reason()) GTEST_SKIP() << *reason;
  auto lan = netns::StarLan::create(1);
  ASSERT_TRUE(lan) << lan.error();
  ModuleHost a((*lan)->hub());
  ModuleHost b((*lan)->spoke(1));
  const auto ttl = 2s;
  ASSERT_TRUE(a.start(ttl));
  ASSERT_TRUE(b.start(ttl));

  // The transport reports the bound addresses after start; only then is there anything to announce.
  a.listen("/ip4/10.213.1.1/udp/4001/quic-v1", true);
  b.listen("/ip4/10.213.1.2/udp/4002/quic-v1", true);
  EXPECT_TRUE(a.wait_for(MdnsEventKind::Discovered, b.id(), "/ip4/10.213.1.2/udp/4002/quic-v1", Clock::now() + 20s));
  EXPECT_TRUE(b.wait_for(MdnsEventKind::Discovered, a.id(), "/ip4/10.213.1.1/udp/4001/quic-v1", Clock::now() + 20s));

  // b stops listening there, so it announces nothing any more and a lets the pair lapse.
  b.listen("/ip4/10.213.1.2/udp/4002/quic-v1", false);
  EXPECT_TRUE(a.wait_for(MdnsEventKind::Expired, b.id(), "/ip4/10.213.1.2/udp/4002/quic-v1", Clock::now() + ttl + 20s));
}

}  // namespace
}  // namespace mdns_test
