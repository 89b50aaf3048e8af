#pragma once
// Turns an element's node settings into a running node: keys from their secret texts, the excluded
// peer, the node's configuration, construction and start on the default listen address.
#include <optional>
#include <string>

#include "gst-plugin/src/common/secret_text.h"
#include "p2p/src/data_link/behaviour.h"
#include "p2p/src/swarm_blocking/node_handle.h"
#include "runtime/expected.h"

namespace sorvane {

// The element properties a node is made from. A plain value; any thread.
struct NodeSettings {
  std::optional<SecretText> peer_secret;  // absent: a new identity at every launch
  SecretText group_secret;
  std::optional<std::string> filtered_peer;  // base58 peer id that is never dialled
  p2p::data_link::LinkProtocol protocol = p2p::data_link::LinkProtocol::Video;
};

// Builds and starts the node. The error is the text of the first step that failed: the key error of
// a secret text, the peer-id parser's description, or the node's construction or start error. Nothing
// is left running after a failure.
rt::Expected<p2p::swarm_blocking::NodeHandle, std::string> launch_node(const NodeSettings& settings);

}  // namespace sorvane
