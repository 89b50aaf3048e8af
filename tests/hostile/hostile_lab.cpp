/*
 * Builds the command lines of a test on three hosts of one switched LAN, runs each program in its
 * host's namespace and reads back what it prints. Creating the lab makes the LAN and one group
 * secret; the receiver and member keypairs are made with the object, so their addresses and
 * arguments agree for its whole life. Each start call returns only once its program has printed an
 * expected line. The free functions at the end measure a child's memory and wait for its closing
 * JSON line.
 */
#include "tests/hostile/hostile_lab.h"

#include <cstdlib>
#include <fstream>

#include "netstack/identity/peer_id.h"
#include "p2p/src/keys/keys.h"

namespace hostile {
namespace {

using namespace std::chrono_literals;
using test_support::Clock;

std::string peer_of(const netstack::Keypair& keypair) {
  return netstack::PeerId::from_public_key(keypair.public_key()).to_base58();
}

// Whether `binary` knows `option` (an older receiver may predate it).
bool knows_option(const std::string& binary, const std::string& option) {
  // The help text may come on either stream, so both are searched. A binary that cannot be run
  // counts as not knowing the option.
  auto help = test_support::run_process({binary, "--help"}, 10s);
  return help && (help->err.find(option) != std::string::npos || help->out.find(option) != std::string::npos);
}

}  // namespace

rt::Expected<std::unique_ptr<HostileLab>, std::string> HostileLab::create() {
  auto lan = netns::SwitchedLan::create(3);
  if (!lan) return rt::unexpected(lan.error());
  std::unique_ptr<HostileLab> lab(new HostileLab());
  lab->lan_ = std::move(*lan);
  // Receiver and member both get this secret through node_command; start_attacker passes on only
  // its caller's arguments.
  lab->group_secret_ = p2p::secret_text(netstack::Keypair::generate());
  return lab;
}

std::string HostileLab::receiver_binary() const {
  const char* chosen = std::getenv("HOSTILE_RECEIVER_NODE");
  // A variable set to the empty string counts as unset.
  return chosen != nullptr && *chosen != '\0' ? chosen : P2P_NODE_PATH;
}

// The peer id comes from the key that start_receiver passes as --peer-secret, so the two must keep
// using the same keypair, host and port.
std::string HostileLab::receiver_address() const {
  return "/ip4/" + lan_->address(1) + "/udp/" + std::to_string(RECEIVER_PORT) + "/quic-v1/p2p/" + peer_of(receiver_);
}

std::vector<std::string> HostileLab::node_command(const netstack::Keypair& identity, const std::string& listen) const {
  return {"--group-secret", group_secret_, "--peer-secret", p2p::secret_text(identity), "--listen", listen};
}

rt::Expected<std::unique_ptr<ChildProcess>, std::string> HostileLab::start_receiver(bool mdns) {
  const std::string binary = receiver_binary();
  std::vector<std::string> argv = {binary};
  for (auto& arg : node_command(receiver_, "/ip4/" + lan_->address(1) + "/udp/" + std::to_string(RECEIVER_PORT) +
                                               "/quic-v1"))
    argv.push_back(arg);
  argv.insert(argv.end(), {"--seconds", "300", "--log-config", "warn,p2p::group_auth::behaviour=info"});
  if (mdns) {
    argv.insert(argv.end(), {"--mdns-interval", "1000"});
  } else {
    argv.push_back("--no-mdns");
  }
  // Room for three seconds of frames, so that a reader the scheduler leaves aside for a moment on a
  // loaded machine loses none to its channel.
  if (knows_option(binary, "--channel-capacity")) argv.insert(argv.end(), {"--channel-capacity", "100"});
  return ChildProcess::start_and_wait(argv, lan_->host(1), "listening on");
}

rt::Expected<std::unique_ptr<ChildProcess>, std::string> HostileLab::start_member(uint64_t frames, bool by_mdns) {
  std::vector<std::string> argv = {P2P_NODE_PATH};
  // Port 0 lets the system choose a free port, as no command line here needs to name the member's
  // address.
  for (auto& arg : node_command(member_, "/ip4/" + lan_->address(2) + "/udp/0/quic-v1")) argv.push_back(arg);
  argv.insert(argv.end(), {"--send", "--wait-peer", "--rate", "30", "--frame-size", "50000", "--frames",
                           std::to_string(frames), "--quiet"});
  if (by_mdns) {
    argv.insert(argv.end(), {"--mdns-interval", "1000"});
  } else {
    argv.insert(argv.end(), {"--no-mdns", "--dial", receiver_address()});
  }
  return ChildProcess::start_and_wait(argv, lan_->host(2), "listening on");
}

rt::Expected<std::unique_ptr<ChildProcess>, std::string> HostileLab::start_attacker(
    const std::vector<std::string>& args) {
  std::vector<std::string> argv = {HOSTILE_PEER_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return ChildProcess::start_and_wait(argv, lan_->host(3), "attacking");
}

rt::Expected<std::vector<std::string>, std::string> HostileLab::attacker_addresses(size_t count) {
  std::vector<std::string> addresses = {lan_->address(3)};
  for (size_t i = 0; i < count; ++i) {
    const std::string address = "10.213.0." + std::to_string(100 + i);
    auto added = test_support::run_process(
        {"ip", "-n", lan_->host(3), "addr", "add", address + "/24", "dev", lan_->interface(3)}, 10s);
    if (!added || !added->exited || added->exit_code != 0)
      return rt::unexpected("cannot add " + address + " to the hostile host");
    addresses.push_back(address);
  }
  return addresses;
}

std::optional<size_t> resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The number starts after the six characters of the label; strtoull skips the blanks and stops
    // at the unit. An exited but unreaped process has no such line and so also gives nothing.
    if (line.starts_with("VmRSS:")) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return std::nullopt;
}

nlohmann::json wait_for_summary(ChildProcess& child, Clock::time_point deadline,
                                const std::function<void()>& meanwhile) {
  while (Clock::now() < deadline) {
    meanwhile();
    // Short waits keep `meanwhile` running while the child is silent, and the last one is cut to
    // the deadline.
    if (auto line = child.read_line(std::min(deadline, Clock::now() + 100ms))) {
      // Malformed JSON gives a discarded value instead of an exception, so callers check
      // is_object().
      if (line->starts_with("{")) return nlohmann::json::parse(*line, nullptr, false);
    } else if (child.available_lines().empty() && !resident_kib(child.pid())) {
      return nullptr;
    }
  }
  return nullptr;
}

}  // namespace hostile
