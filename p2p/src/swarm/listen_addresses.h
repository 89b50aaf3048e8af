#pragma once
// The addresses a running node listens on, as the event loop learns them, readable from any thread.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "netstack/multiaddr/multiaddr.h"

namespace p2p::swarm {

// Any thread; internally locked. The event loop adds and removes, anyone reads.
class ListenAddresses {
 public:
  void add(const netstack::Multiaddr& address) {
    {
      std::lock_guard lock(mutex_);
      addresses_.push_back(address);
    }
    changed_.notify_all();
  }
  void remove(const netstack::Multiaddr& address) {
    std::lock_guard lock(mutex_);
    std::erase(addresses_, address);
  }
  // The current addresses, after waiting up to `timeout` for there to be at least one.
  std::vector<netstack::Multiaddr> wait_for_any(std::chrono::steady_clock::duration timeout) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return !addresses_.empty(); });
    return addresses_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<netstack::Multiaddr> addresses_;
};

}  // namespace p2p::swarm
