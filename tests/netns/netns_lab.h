#pragma once
// Network namespaces for tests: a star LAN of private namespaces joined by veth pairs (a hub host and
// spoke hosts), and moving a thread into one of them; test_support::ChildProcess runs programs inside
// them. Everything made here is deleted when its owner is destroyed; when the test runs under
// `tests/netns/netns.sh cleanup-after`, the namespaces carry its NETNS_PREFIX, so a crash leaves
// nothing behind either.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/expected.h"

namespace netns {

// Why namespaces cannot be made here (not root, no `ip netns`), or nothing when they can.
std::optional<std::string> unavailable_reason();

// One veth link between the hub and spoke `i` (1-based): hub 10.213.i.1/24, spoke 10.213.i.2/24.
struct Link {
  std::string hub_interface;
  std::string spoke_interface;
  std::string hub_address;
  std::string spoke_address;
};

// Owns its namespaces. One thread (the test's).
class StarLan {
 public:
  // A hub joined to `spokes` spoke namespaces; lo up everywhere, a multicast route on each host's
  // first link.
  static rt::Expected<std::unique_ptr<StarLan>, std::string> create(size_t spokes);
  ~StarLan();
  StarLan(const StarLan&) = delete;
  StarLan& operator=(const StarLan&) = delete;

  const std::string& hub() const { return hub_; }
  const std::string& spoke(size_t i) const { return spokes_.at(i - 1); }
  const Link& link(size_t i) const { return links_.at(i - 1); }

 private:
  StarLan() = default;
  std::string hub_;
  std::vector<std::string> spokes_;
  std::vector<Link> links_;
  std::vector<std::string> created_;
};

// One switched LAN: host namespaces whose veths meet on a bridge in a switch namespace, every host on
// 10.213.0.0/24 (host i at 10.213.0.i, 1-based), and behind the switch's router (10.213.0.254, the
// hosts' default route) one host off the link, at 10.214.0.2/24. Multicast reaches every host of the
// LAN, as on a real switch. Owns its namespaces. One thread (the test's).
class SwitchedLan {
 public:
  static rt::Expected<std::unique_ptr<SwitchedLan>, std::string> create(size_t hosts);
  ~SwitchedLan();
  SwitchedLan(const SwitchedLan&) = delete;
  SwitchedLan& operator=(const SwitchedLan&) = delete;

  const std::string& host(size_t i) const { return hosts_.at(i - 1); }
  std::string address(size_t i) const { return "10.213.0." + std::to_string(i); }
  // Host i's interface on the LAN.
  std::string interface(size_t i) const { return prefix_ + "v" + std::to_string(i); }
  const std::string& off_link_host() const { return off_link_; }
  static constexpr const char* OFF_LINK_ADDRESS = "10.214.0.2";

 private:
  SwitchedLan() = default;
  std::string prefix_;
  std::string switch_;
  std::string off_link_;
  std::vector<std::string> hosts_;
  std::vector<std::string> created_;
};

// Moves the calling thread into namespace `name`; sockets it opens afterwards live there.
rt::Expected<void, std::string> enter(const std::string& name);

}  // namespace netns
