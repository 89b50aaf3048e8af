#pragma once
// Test support: nodes with a Swarm over the in-memory transport. The test thread is the node thread
// (it runs `io`); a real worker thread "swarm-rt" runs the transport and the handlers.
#include <chrono>
#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "netstack/swarm/swarm.h"
#include "netstack/swarm/testing/memory_transport.h"
#include "runtime/duration.h"
#include "runtime/executor_thread.h"
#include "runtime/run_and_wait.h"

namespace netstack::testing {

template <class B>
class SwarmFixture : public ::testing::Test {
 protected:
  using TestSwarm = swarm::Swarm<B>;
  using Event = typename TestSwarm::Event;

  struct Node {
    PeerId peer;
    MemoryTransport* transport = nullptr;  // owned by the swarm; touch it only on the worker
    std::unique_ptr<TestSwarm> swarm;
    std::vector<Event> events;
    Multiaddr address;
  };

  ~SwarmFixture() override {
    nodes_.clear();
    worker.shutdown();
  }

  static swarm::SwarmConfig quick_config() {
    swarm::SwarmConfig config;
    config.connection_setup_timeout = std::chrono::milliseconds(500);
    config.idle_connection_timeout = std::chrono::seconds(30);
    return config;
  }

  // A listening node whose events are collected into `events` while the test runs `io`.
  Node& add_node(B behaviour, swarm::SwarmConfig config = quick_config()) {
    const PeerId peer = PeerId::from_public_key(Keypair::generate().public_key());
    auto transport = std::make_shared<MemoryTransport>(network, peer);
    MemoryTransport* memory = transport.get();
    Node& node = add_node_with(std::move(behaviour), peer, std::move(transport), config);
    node.transport = memory;
    return node;
  }

  // A listening node over the given transport (which then belongs to the swarm and the worker).
  Node& add_node_with(B behaviour, PeerId peer, std::shared_ptr<Transport> transport,
                      swarm::SwarmConfig config = quick_config()) {
    auto node = std::make_unique<Node>(Node{std::move(peer)});
    node->swarm = std::make_unique<TestSwarm>(std::move(behaviour), node->peer, std::move(transport),
                                              worker.executor(), io.get_executor(), config);
    auto listener = node->swarm->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
    EXPECT_TRUE(listener.has_value());
    asio::co_spawn(io, pump(node.get()), asio::detached);
    Node& added = *node;
    nodes_.push_back(std::move(node));
    EXPECT_TRUE(run_until([&] { return !added.swarm->listen_addresses().empty(); }));
    added.address = added.swarm->listen_addresses().front();
    return added;
  }

  // Runs the node thread until `done()` holds; false if the deadline passed first.
  template <class P>
  bool run_until(P done, rt::Duration deadline = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      io.restart();
      io.run_one_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Runs the node thread for `duration` (to show that something does not happen).
  void run_for(rt::Duration duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    run_until([&] { return std::chrono::steady_clock::now() >= until; }, duration + std::chrono::seconds(1));
  }

  template <class T>
  static std::vector<T> events_of(const Node& node) {
    std::vector<T> found;
    for (const auto& event : node.events)
      if (auto* typed = std::get_if<T>(&event)) found.push_back(*typed);
    return found;
  }

  template <class F>
  void on_worker(F&& work) {
    rt::run_and_wait(worker.executor(), std::forward<F>(work));
  }

  static swarm::DialOpts dial_opts(const Node& target, swarm::PeerCondition condition =
                                                           swarm::PeerCondition::DisconnectedAndNotDialing) {
    return swarm::DialOpts{target.peer, {target.address}, condition};
  }

  // Before `io`, so that the worker's abandoned work is destroyed after the node thread's io_context,
  // as it can be in an application; the swarm must cope with that order.
  rt::ExecutorThread worker{"swarm-rt"};
  asio::io_context io;
  MemoryNetwork network{worker.executor()};

 private:
  static asio::awaitable<void> pump(Node* node) {
    for (;;) node->events.push_back(co_await node->swarm->next_event());
  }

  std::vector<std::unique_ptr<Node>> nodes_;
};

}  // namespace netstack::testing
