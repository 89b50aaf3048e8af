#pragma once
// The four node properties that p2psrc and p2psink share, the launch of a node from them, and the
// node's fields of "stats".
#include <gst/gst.h>

#include <optional>
#include <string>
#include <string_view>

#include "gst-plugin/src/common/peer_messages.h"
#include "p2p/node_handle.h"
#include "p2p/node_launch.h"
#include "p2p/secret_text.h"
#include "runtime/expected.h"

namespace sorvane {

// The stored values of the node properties; absent until written. Guarded by the element's settings lock.
struct NodeProperties {
  std::optional<p2p::SecretText> peer_secret;
  std::optional<p2p::SecretText> group_secret;
  std::optional<std::string> filtered_peer;  // never an empty text
  std::optional<std::string> log_config;
  bool mdns = true;
  std::optional<std::string> listen_address;  // never an empty text
  std::optional<std::string> dial_addresses;  // comma-separated; never an empty text
};

// Property ids of "peer-secret", "group-secret", "filtered-peer", "log-config", "mdns",
// "listen-address" and "dial-addresses"; an element numbers its own properties from FIRST_OWN_PROPERTY on.
enum NodePropertyId : guint {
  PROP_PEER_SECRET = 1,
  PROP_GROUP_SECRET,
  PROP_FILTERED_PEER,
  PROP_LOG_CONFIG,
  PROP_MDNS,
  PROP_LISTEN_ADDRESS,
  PROP_DIAL_ADDRESSES,
  FIRST_OWN_PROPERTY,
};

// Installs the node properties; the secrets are write-only.
void install_node_properties(GObjectClass* object_class);
// Stores `value` when `id` is a node property: strings as given, null clears, an empty "filtered-peer",
// "listen-address" or "dial-addresses" clears. Returns false for the element's own ids.
bool set_node_property(NodeProperties& properties, guint id, const GValue* value);
// Reads a readable node property (never a secret); returns false for other ids.
bool get_node_property(const NodeProperties& properties, guint id, GValue* value);

// Launches a node from `properties` (without "group-secret": the error MISSING_GROUP_SECRET) with the
// "log-config" filter, or
// "info" when it is absent; skipped directives are warned about in `category`. "dial-addresses" is
// split at its commas, blanks around each address ignored.
rt::Expected<p2p::LaunchedNode, p2p::LaunchError> launch_from_properties(GstElement* element,
                                                                       GstDebugCategory* category,
                                                                       std::string_view log_target,
                                                                       const NodeProperties& properties);

// Appends "admitted-peers", "peer-id", "listen-addresses" and "peers" (see add_peers_field) to
// `stats`: the running node's, or 0, empty texts and an empty array when `node` is null.
void add_node_stats(GstStructure* stats, const p2p::NodeHandle* node,
                    const PeerMessageForwarder* peers);

}  // namespace sorvane
