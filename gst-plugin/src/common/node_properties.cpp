#include "gst-plugin/src/common/node_properties.h"

#include <chrono>
#include <utility>


namespace sorvane {
namespace {

std::optional<std::string> optional_string(const GValue* value) {
  const char* text = g_value_get_string(value);
  return text == nullptr ? std::nullopt : std::optional<std::string>(text);
}

std::optional<p2p::SecretText> optional_secret(const GValue* value) {
  const char* text = g_value_get_string(value);
  return text == nullptr ? std::nullopt : std::optional<p2p::SecretText>(p2p::SecretText(text));
}

}  // namespace

void install_node_properties(GObjectClass* object_class) {
  constexpr auto READ_WRITE = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  // Secrets can be set but never read back, so that graph dumps, inspection of a running element and
  // property notifications never show them.
  constexpr auto WRITE_ONLY = static_cast<GParamFlags>(G_PARAM_WRITABLE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(
      object_class, PROP_PEER_SECRET,
      g_param_spec_string("peer-secret", "Peer secret",
                          "Keypair that forms identity of this peer, if not given, new keypair is created", nullptr,
                          WRITE_ONLY));
  g_object_class_install_property(
      object_class, PROP_GROUP_SECRET,
      g_param_spec_string("group-secret", "Group secret",
                          "Keypair that allows forming connection with other peers within same group", nullptr,
                          WRITE_ONLY));
  g_object_class_install_property(
      object_class, PROP_FILTERED_PEER,
      g_param_spec_string("filtered-peer", "Filtered peer",
                          "Optional peer id (base58 encoded) that is excluded from dialing attempts", "", READ_WRITE));
  g_object_class_install_property(
      object_class, PROP_LOG_CONFIG,
      g_param_spec_string("log-config", "Log config",
                          "Filter directives for the networking library's logger, such as p2p=debug or "
                          "warn,p2p::swarm=trace. Defaults to info.",
                          "info", READ_WRITE));
}

bool set_node_property(NodeProperties& properties, guint id, const GValue* value) {
  switch (id) {
    case PROP_PEER_SECRET: properties.peer_secret = optional_secret(value); return true;
    case PROP_GROUP_SECRET: properties.group_secret = optional_secret(value); return true;
    case PROP_FILTERED_PEER: {
      auto peer = optional_string(value);
      properties.filtered_peer = peer && !peer->empty() ? std::move(peer) : std::nullopt;
      return true;
    }
    case PROP_LOG_CONFIG: properties.log_config = optional_string(value); return true;
    default: return false;
  }
}

bool get_node_property(const NodeProperties& properties, guint id, GValue* value) {
  const std::optional<std::string>* text = nullptr;
  if (id == PROP_FILTERED_PEER) text = &properties.filtered_peer;
  if (id == PROP_LOG_CONFIG) text = &properties.log_config;
  if (text == nullptr) return false;
  g_value_set_string(value, *text ? (*text)->c_str() : nullptr);
  return true;
}

rt::Expected<p2p::LaunchedNode, p2p::LaunchError> launch_from_properties(GstElement* element,
                                                                       GstDebugCategory* category,
                                                                       std::string_view log_target,
                                                                       const NodeProperties& properties) {
  p2p::NodeSettings settings{.group_secret = *properties.group_secret,
                             .peer_secret = properties.peer_secret,
                             .filtered_peer = properties.filtered_peer,
                             .log_config = properties.log_config.value_or("info")};
  auto launched = p2p::launch_node(settings, log_target);
  if (launched) {
    for (const auto& directive : launched->ignored_log_directives)
      GST_CAT_WARNING_OBJECT(category, element, "log-config: ignoring directive \"%s\"", directive.c_str());
  }
  return launched;
}

void add_node_stats(GstStructure* stats, const p2p::NodeHandle* node,
                    const PeerMessageForwarder* peers) {
  std::string peer_id;
  std::string addresses;
  if (node != nullptr) {
    peer_id = node->local_peer_id().to_base58();
    for (const auto& address : node->listen_addresses(std::chrono::seconds(0)))
      addresses += (addresses.empty() ? "" : ",") + address.to_string();
  }
  guint admitted = peers != nullptr ? static_cast<guint>(peers->admitted_peers()) : 0;
  gst_structure_set(stats, "admitted-peers", G_TYPE_UINT, admitted, "peer-id", G_TYPE_STRING, peer_id.c_str(),
                    "listen-addresses", G_TYPE_STRING, addresses.c_str(), nullptr);
}

}  // namespace sorvane
