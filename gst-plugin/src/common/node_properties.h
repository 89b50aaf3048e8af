#pragma once
// What p2psrc and p2psink share as GObject elements: the four properties of their node, a start that
// turns them into a running node, the error posted when it cannot, and the node's fields of "stats".
#include <gst/gst.h>

#include <optional>
#include <string>
#include <string_view>

#include "gst-plugin/src/common/peer_messages.h"
#include "gst-plugin/src/common/secret_text.h"
#include "p2p/src/swarm_blocking/node_handle.h"
#include "runtime/expected.h"

namespace sorvane {

// The stored values of the node properties; absent until written. Guarded by the element's settings lock.
struct NodeProperties {
  std::optional<SecretText> peer_secret;
  std::optional<SecretText> group_secret;
  std::optional<std::string> filtered_peer;  // never an empty text
  std::optional<std::string> log_config;
};

// Property ids of "peer-secret", "group-secret", "filtered-peer" and "log-config"; an element numbers
// its own properties from FIRST_OWN_PROPERTY on.
enum NodePropertyId : guint {
  PROP_PEER_SECRET = 1,
  PROP_GROUP_SECRET,
  PROP_FILTERED_PEER,
  PROP_LOG_CONFIG,
  FIRST_OWN_PROPERTY,
};

// Installs the four node properties; the secrets are write-only.
void install_node_properties(GObjectClass* object_class);
// Stores `value` when `id` is a node property: strings as given, null clears, an empty "filtered-peer"
// clears. Returns false for the element's own ids.
bool set_node_property(NodeProperties& properties, guint id, const GValue* value);
// Reads a readable node property (never a secret); returns false for other ids.
bool get_node_property(const NodeProperties& properties, guint id, GValue* value);

// Installs the networking library's logger (first start in the process only; skipped directives are
// warned about in `category`) and launches a node from `properties`. The error is the text to post.
// "group-secret" must be present.
rt::Expected<p2p::swarm_blocking::NodeHandle, std::string> start_element_node(GstElement* element,
                                                                             GstDebugCategory* category,
                                                                             std::string_view log_target,
                                                                             const NodeProperties& properties);

// The text of a start without "group-secret".
inline constexpr const char* MISSING_GROUP_SECRET = "Missing setting: group_secret";

// Posts a start or stop failure: a resource error with code failed, `text` as its message and no
// debug text.
void post_element_failure(GstElement* element, const std::string& text);

// Appends "admitted-peers", "peer-id" and "listen-addresses" to `stats`: the running node's, or 0 and
// empty texts when `node` is null.
void add_node_stats(GstStructure* stats, const p2p::swarm_blocking::NodeHandle* node,
                    const PeerMessageForwarder* peers);

}  // namespace sorvane
