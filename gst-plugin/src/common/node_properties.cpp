#include "gst-plugin/src/common/node_properties.h"

#include <chrono>
#include <utility>

#include "gst-plugin/src/common/network_logger.h"
#include "gst-plugin/src/common/node_launch.h"

namespace sorvane {
namespace {

std::optional<std::string> optional_string(const GValue* value) {
  const char* text = g_value_get_string(value);
  return text == nullptr ? std::nullopt : std::optional<std::string>(text);
}

std::optional<SecretText> optional_secret(const GValue* value) {
  const char* text = g_value_get_string(value);
  return text == nullptr ? std::nullopt : std::optional<SecretText>(SecretText(text));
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

rt::Expected<p2p::swarm_blocking::NodeHandle, std::string> start_element_node(GstElement* element,
                                                                             GstDebugCategory* category,
                                                                             std::string_view log_target,
                                                                             const NodeProperties& properties) {
  auto logger = install_network_logger(properties.log_config, log_target);
  for (const auto& directive : logger.ignored)
    GST_CAT_WARNING_OBJECT(category, element, "log-config: ignoring directive \"%s\"", directive.c_str());
  return launch_node(NodeSettings{properties.peer_secret, *properties.group_secret, properties.filtered_peer});
}

void post_element_failure(GstElement* element, const std::string& text) {
  GST_ELEMENT_ERROR(element, RESOURCE, FAILED, ("%s", text.c_str()), (nullptr));
}

void add_node_stats(GstStructure* stats, const p2p::swarm_blocking::NodeHandle* node,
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
