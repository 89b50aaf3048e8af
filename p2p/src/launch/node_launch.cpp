/*
 * Turns user settings into a running node. launch_node installs the logger if asked, reads and
 * checks the settings, fills a NodeConfig, then builds the node and starts it on the listen
 * address. A bad setting ends the launch before anything is built and names the setting; later
 * failures, thrown ones included, become CannotStart. The two small functions above it create a
 * secret and derive a peer id from one.
 */
#include "p2p/node_launch.h"

#include <exception>
#include <utility>

#include <sodium.h>

#include "p2p/network_logger.h"
#include "p2p/src/keys/keys.h"
#include "p2p/src/swarm/node.h"

namespace p2p {
namespace {

rt::Unexpected<LaunchError> invalid(std::string setting, std::string text) {
  return rt::unexpected(LaunchError{LaunchError::Kind::InvalidSetting, std::move(setting), rt::Error(std::move(text))});
}

rt::Expected<netstack::Multiaddr, LaunchError> address_setting(const std::string& setting, const std::string& text) {
  auto address = netstack::Multiaddr::parse(text);
  if (!address) return invalid(setting, "invalid multiaddress: " + text);
  // The move avoids copying the address, since *address is an lvalue and would otherwise be copied
  // into the result.
  return std::move(*address);
}

}  // namespace

SecretText new_secret_text() {
  std::string text = secret_text(generate_identity_keypair());
  SecretText secret(text);
  // Wipes the plain string once SecretText has been built from it; wiping earlier would hand over
  // zeros.
  sodium_memzero(text.data(), text.size());
  return secret;
}

std::optional<std::string> peer_id_of(const SecretText& peer_secret) {
  auto keypair = keypair_from_secret_text(peer_secret.view());
  // An unreadable secret gives no value, and the reason is dropped.
  if (!keypair) return std::nullopt;
  return netstack::PeerId::from_public_key(keypair->public_key()).to_base58();
}

rt::Expected<LaunchedNode, LaunchError> launch_node(const NodeSettings& settings, std::string_view log_target) {
  std::vector<std::string> ignored;
  // Runs first, so the logger stays installed even if a setting below is refused. Without a
  // log_config no logger is installed here.
  if (settings.log_config) ignored = install_network_logger(settings.log_config, log_target).ignored;

  // A missing secret means a new identity, and so a new peer id, at each launch. A secret that is
  // present but unreadable is an error and does not fall back to a generated one.
  auto identity = settings.peer_secret ? keypair_from_secret_text(settings.peer_secret->view())
                                       : rt::Expected<netstack::Keypair, KeyTextError>(generate_identity_keypair());
  if (!identity) return invalid("peer-secret", describe(identity.error()));
  auto group_keypair = keypair_from_secret_text(settings.group_secret.view());
  if (!group_keypair) return invalid("group-secret", describe(group_keypair.error()));

  std::vector<netstack::PeerId> filtered_peers;
  if (settings.filtered_peer) {
    auto peer = netstack::PeerId::from_base58(*settings.filtered_peer);
    if (!peer) return invalid("filtered-peer", std::string(netstack::describe(peer.error())));
    filtered_peers.push_back(std::move(*peer));
  }
  std::vector<netstack::Multiaddr> dial_addresses;
  for (const auto& text : settings.dial_addresses) {
    auto address = address_setting("dial-address", text);
    // The error already names the setting, so it is passed on unchanged. The first bad address
    // ends the launch.
    if (!address) return rt::unexpected(std::move(address.error()));
    if (!address->peer_id()) return invalid("dial-address", "a dial address must end in /p2p/<peer id>: " + text);
    dial_addresses.push_back(std::move(*address));
  }
  netstack::Multiaddr listen_address = DEFAULT_LISTEN_ADDRESS;
  if (settings.listen_address) {
    auto address = address_setting("listen-address", *settings.listen_address);
    if (!address) return rt::unexpected(std::move(address.error()));
    listen_address = std::move(*address);
  }

  // group_id is computed before group_keypair is moved from; the reverse order would read a
  // moved-from keypair.
  swarm::NodeConfig config{
      .group_id = group_id_of(*group_keypair),
      .filtered_peers = std::move(filtered_peers),
      .identity_keypair = std::move(*identity),
      .group_keypair = std::move(*group_keypair),
      .mdns = settings.mdns,
      .dial_addresses = std::move(dial_addresses),
  };
  // Unset options keep the defaults of NodeConfig.
  if (settings.mdns_ttl) config.mdns_ttl = *settings.mdns_ttl;
  if (settings.mdns_query_interval) config.mdns_query_interval = *settings.mdns_query_interval;
  if (settings.channel_capacity) {
    // Both 1 and MAX_CHANNEL_CAPACITY are accepted.
    if (*settings.channel_capacity == 0 || *settings.channel_capacity > MAX_CHANNEL_CAPACITY) {
      return invalid("channel-capacity", "must be 1 to " + std::to_string(MAX_CHANNEL_CAPACITY));
    }
    config.channel_capacity = *settings.channel_capacity;
  }

  auto cannot_start = [](rt::Error error) {
    return rt::unexpected(LaunchError{LaunchError::Kind::CannotStart, "", std::move(error)});
  };
  // The runtime below (asio, threads) reports a lack of descriptors or threads by throwing; a program's
  // C entry points must see that as a failed start.
  try {
    auto node = swarm::build_node(std::move(config));
    if (!node) return cannot_start(std::move(node.error()));
    auto handle = NodeHandle::start(std::move(*node), std::move(listen_address));
    if (!handle) return cannot_start(std::move(handle.error()));
    // The ignored log parts are returned only with a started node; the error results do not carry
    // them.
    return LaunchedNode{std::move(*handle), std::move(ignored)};
  } catch (const std::exception& failure) {
    return cannot_start(rt::Error("cannot build the node", rt::Error(failure.what())));
  }
}

}  // namespace p2p
