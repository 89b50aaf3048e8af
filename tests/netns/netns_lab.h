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

// Moves the calling thread into namespace `name`; sockets it opens afterwards live there.
rt::Expected<void, std::string> enter(const std::string& name);

}  // namespace netns
