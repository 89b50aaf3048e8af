#include "tests/node/node_fixture.h"

#include <condition_variable>

#include "p2p/src/keys/keys.h"
#include "runtime/log/filter.h"
#include "runtime/log/logger.h"

namespace p2p::testing {

CapturedLog& CapturedLog::install(std::string_view directives) {
  static CapturedLog* log = [&] {
    auto* captured = new CapturedLog();
    auto filter = rt::log::Filter::parse(directives);
    rt::log::install_global(std::make_shared<rt::log::Logger>(
        std::move(*filter), [captured](rt::log::Level, std::string_view, std::string_view line) {
          captured->append(std::string(line));
        }));
    return captured;
  }();
  return *log;
}

size_t CapturedLog::mark() const {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

std::vector<std::string> CapturedLog::lines_with(std::string_view text, size_t from) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> found;
  for (size_t i = from; i < lines_.size(); ++i)
    if (lines_[i].find(text) != std::string::npos) found.push_back(lines_[i]);
  return found;
}

std::optional<size_t> CapturedLog::find(std::string_view text, size_t from) const {
  std::lock_guard lock(mutex_);
  for (size_t i = from; i < lines_.size(); ++i)
    if (lines_[i].find(text) != std::string::npos) return i;
  return std::nullopt;
}

std::optional<std::string> CapturedLog::wait_for(std::string_view text, size_t from,
                                                 std::chrono::steady_clock::duration deadline) const {
  return wait_for_any({text}, from, deadline);
}

std::optional<std::string> CapturedLog::wait_for_any(std::vector<std::string_view> texts, size_t from,
                                                     std::chrono::steady_clock::duration deadline) const {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  changed_.wait_for(lock, deadline, [&] {
    for (size_t i = from; i < lines_.size(); ++i) {
      for (auto text : texts) {
        if (lines_[i].find(text) == std::string::npos) continue;
        found = lines_[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

void CapturedLog::append(std::string line) {
  {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  changed_.notify_all();
}

std::string Group::id() const { return group_id_of(keypair); }

swarm::NodeConfig loopback_config(const Group& group, std::vector<netstack::Multiaddr> dial, size_t channel_capacity) {
  return swarm::NodeConfig{.group_id = group.id(),
                           .identity_keypair = generate_identity_keypair(),
                           .group_keypair = group.keypair,
                           .channel_capacity = channel_capacity,
                           .mdns = false,
                           .dial_addresses = std::move(dial)};
}

RunningNode start_node(swarm::NodeConfig config) {
  auto node = swarm::build_node(std::move(config));
  if (!node) throw std::runtime_error("build_node: " + describe(node.error()));
  auto listen = netstack::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1");
  auto handle = swarm_blocking::NodeHandle::start(std::move(*node), *listen);
  if (!handle) throw std::runtime_error("start: " + describe(handle.error()));
  auto addresses = handle->listen_addresses(20s);
  if (addresses.empty()) throw std::runtime_error("the node reported no listen address");
  auto address = netstack::Multiaddr::parse(addresses.front().to_string() + "/p2p/" +
                                            handle->local_peer_id().to_base58());
  return RunningNode{std::move(*handle), std::move(*address)};
}

std::optional<peer_state::PeerNotification> wait_notification(swarm_blocking::PeerNotifications& notifications,
                                                              bool connected,
                                                              std::chrono::steady_clock::duration deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    auto outcome = notifications.recv_until(until);
    if (outcome.kind != rt::broadcast::WaitKind::Item) {
      if (outcome.kind == rt::broadcast::WaitKind::Overflowed) continue;
      return std::nullopt;
    }
    if ((outcome.item->kind == peer_state::PeerNotification::Kind::Connected) == connected)
      return std::move(*outcome.item);
  }
}

data_link::LinkFrame make_frame(data_link::FrameKind kind, uint32_t sequence, size_t size, uint8_t seed) {
  std::vector<uint8_t> payload(size);
  for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(seed + i * 31 + sequence);
  return data_link::LinkFrame{kind, sequence, rt::Bytes::copy_from(std::span<const uint8_t>(payload))};
}

}  // namespace p2p::testing
