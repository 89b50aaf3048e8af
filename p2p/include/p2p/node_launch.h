#pragma once
// Starting a node from the settings a program has in text form: its keys, a peer to leave alone, the
// logger's filter, discovery, and the addresses to listen on and to dial.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/node_handle.h"
#include "p2p/secret_text.h"
#include "runtime/duration.h"
#include "runtime/error.h"
#include "runtime/expected.h"

namespace p2p {

// What a node is started from. Every setting that is absent takes the node's own default. A plain
// value; any thread.
struct NodeSettings {
  SecretText group_secret;                   // the group's key, 43 characters of unpadded base64
  std::optional<SecretText> peer_secret;     // this node's identity key; absent: a new identity
  std::optional<std::string> filtered_peer;  // base58 peer id that is never dialled
  // Filter directives of the networking library's logger ("info", "warn,p2p::swarm=debug"). Absent:
  // the process's logger is left as it is.
  std::optional<std::string> log_config;
  bool mdns = true;                            // discovery by mDNS
  std::optional<std::string> listen_address;   // absent: every IPv4 interface, a port the system picks
  std::vector<std::string> dial_addresses;     // ".../quic-v1/p2p/<peer id>", dialled and redialled
  std::optional<rt::Duration> mdns_ttl;        // time-to-live of our mDNS records
  std::optional<rt::Duration> mdns_query_interval;
  // Frames each of the data link's two channels holds for a reader that falls behind; 1 to
  // MAX_CHANNEL_CAPACITY.
  std::optional<size_t> channel_capacity;
};

// The largest channel_capacity a launch accepts: a minute of video at 60 frames per second.
inline constexpr size_t MAX_CHANNEL_CAPACITY = 3600;

// Why a node did not start: a setting that cannot be used, or a node that could not be built or
// started with valid settings. `error` carries the step's text and its causes.
struct LaunchError {
  enum class Kind { InvalidSetting, CannotStart };
  Kind kind;
  std::string setting;  // the setting at fault ("group-secret", ...); empty for CannotStart
  rt::Error error;
};

// A started node, and the log-config directives that did not parse and were skipped.
struct LaunchedNode {
  NodeHandle handle;
  std::vector<std::string> ignored_log_directives;
};

// "Missing setting: group_secret": the error of a start without a group secret.
inline constexpr std::string_view MISSING_GROUP_SECRET = "Missing setting: group_secret";

// A new key from the operating system's cryptographic random source, in its secret text form: a group
// secret to hand to every member, or a peer secret that keeps a node's identity across runs.
SecretText new_secret_text();
// The peer id (base58) of the identity whose secret text `peer_secret` is; nothing when it is no key.
std::optional<std::string> peer_id_of(const SecretText& peer_secret);

// Installs the logger (when `log_config` is given and no logger is installed yet; a second one only
// logs WARN "Global logger was already set" under `log_target`), reads the keys and addresses, builds
// the node and starts it. The error of a bad key text is the key reader's own text, that of a bad peer
// id the peer-id parser's. Nothing is left running after a failure. Any thread.
rt::Expected<LaunchedNode, LaunchError> launch_node(const NodeSettings& settings, std::string_view log_target);

}  // namespace p2p
