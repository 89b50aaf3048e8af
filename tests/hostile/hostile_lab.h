#pragma once
// A receiving p2p-node, an honest member sending it video and a hostile host, on one switched LAN of
// network namespaces, with an off-link host behind the LAN's router. The receiver's binary is
// $HOSTILE_RECEIVER_NODE when set (an older build, say), else the p2p-node built with the tests.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "netstack/identity/keypair.h"
#include "runtime/expected.h"
#include "tests/netns/netns_lab.h"
#include "tests/support/child_process.h"

namespace hostile {

using test_support::ChildProcess;

// The receiver's fixed port: the address attackers aim at.
inline constexpr int RECEIVER_PORT = 9001;

// One thread (the test's). Removes its namespaces on destruction.
class HostileLab {
 public:
  static rt::Expected<std::unique_ptr<HostileLab>, std::string> create();

  // The receiver on host 1, listening on RECEIVER_PORT, with mDNS only when `mdns`; waits until it
  // listens. It logs its admission decisions at info level.
  rt::Expected<std::unique_ptr<ChildProcess>, std::string> start_receiver(bool mdns);
  // The member on host 2 sending `frames` synthetic 50 kB frames at 30 per second once admitted. It
  // dials the receiver, or, when `by_mdns`, finds it by mDNS (and is found by it) as members do.
  rt::Expected<std::unique_ptr<ChildProcess>, std::string> start_member(uint64_t frames, bool by_mdns);
  // hostile-peer on host 3 with `args`; waits until it attacks.
  rt::Expected<std::unique_ptr<ChildProcess>, std::string> start_attacker(const std::vector<std::string>& args);

  // Gives the hostile host `count` more addresses on the LAN (10.213.0.100 and up) and returns them all,
  // its own first.
  rt::Expected<std::vector<std::string>, std::string> attacker_addresses(size_t count);

  std::string receiver_address() const;  // /ip4/.../udp/RECEIVER_PORT/quic-v1/p2p/<id>
  const netns::SwitchedLan& lan() const { return *lan_; }
  std::string receiver_binary() const;

 private:
  HostileLab() = default;
  std::vector<std::string> node_command(const netstack::Keypair& identity, const std::string& listen) const;

  std::unique_ptr<netns::SwitchedLan> lan_;
  std::string group_secret_;
  netstack::Keypair receiver_ = netstack::Keypair::generate();
  netstack::Keypair member_ = netstack::Keypair::generate();
};

// The resident memory of process `pid` in KiB (VmRSS), or nothing once it is gone.
std::optional<size_t> resident_kib(pid_t pid);

// Reads `child`'s output until its JSON summary line (any line starting with '{'), calling `meanwhile`
// at least every 100 ms; null when the deadline passes or the output ends first.
nlohmann::json wait_for_summary(ChildProcess& child, std::chrono::steady_clock::time_point deadline,
                                const std::function<void()>& meanwhile = [] {});

}  // namespace hostile
