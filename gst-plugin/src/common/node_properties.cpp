/*
 * Carries the shared node settings from GObject properties to a launched node, and reports that
 * node's state back. The property ids tie the parts together: installation registers them, and the
 * setter and getter translate between GValue and the stored optionals. Launching reads those
 * stored values, fills in defaults and splits the address list. Nothing here takes a lock, so the
 * caller must guard the stored values during each call.
 */
#include "gst-plugin/src/common/node_properties.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <string_view>
#include <vector>

#include "gst-plugin/src/common/peer_stats_field.h"

namespace sorvane {
namespace {

// Copies the text out of the GValue. Null becomes no value, while an empty text stays a present,
// empty string.
std::optional<std::string> optional_string(const GValue* value) {
  const char* text = g_value_get_string(value);
  return text == nullptr ? std::nullopt : std::optional<std::string>(text);
}

// An unset or empty text is no value.
std::optional<std::string> optional_nonempty_string(const GValue* value) {
  auto text = optional_string(value);
  return text && !text->empty() ? std::move(text) : std::nullopt;
}

// Walks the list from comma to comma, trims spaces and tabs, and drops pieces that end up empty.
// For " a, ,b" the pieces are " a", " " and "b", which gives "a" and "b". An empty list gives no
// addresses.
std::vector<std::string> split_addresses(std::string_view list) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::vector<std::string> addresses;
  for (size_t start = 0; start <= list.size();) {
    // With no comma left, `find` returns npos, the largest size_t, so the minimum picks the end of
    // the list. The next start is then size + 1, which ends the loop. After a trailing comma, as
    // in "a,", start equals the size 2, where `substr` still accepts it and yields an empty piece.
    const size_t end = std::min(list.find(',', start), list.size());
    std::string_view address = list.substr(start, end - start);
    while (!address.empty() && blank(address.front())) address.remove_prefix(1);
    while (!address.empty() && blank(address.back())) address.remove_suffix(1);
    if (!address.empty()) addresses.emplace_back(address);
    start = end + 1;
  }
  return addresses;
}

// Only null means absent here. An empty text is kept as a present secret, so it passes the
// presence check in launch_from_properties and goes on to the launch.
std::optional<p2p::SecretText> optional_secret(const GValue* value) {
  const char* text = g_value_get_string(value);
  return text == nullptr ? std::nullopt : std::optional<p2p::SecretText>(p2p::SecretText(text));
}

}  // namespace

// The defaults given here only describe the properties: without G_PARAM_CONSTRUCT, GObject does
// not write them into an instance. The values really used come from NodeProperties and
// launch_from_properties, so a changed default must be changed there too.
void install_node_properties(GObjectClass* object_class) {
  // G_PARAM_STATIC_STRINGS makes GObject keep the pointers to name, nick and description instead
  // of copying them, so these must stay string literals or other storage that is never freed.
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
  // TRUE has to match the initial value of NodeProperties::mdns, which applies until the property
  // is written.
  g_object_class_install_property(
      object_class, PROP_MDNS,
      g_param_spec_boolean("mdns", "mDNS discovery",
                           "Find the group's peers by mDNS on the local network. Off, only the dial-addresses are "
                           "dialled, for networks that block multicast or peers in other subnets",
                           TRUE, READ_WRITE));
  g_object_class_install_property(
      object_class, PROP_LISTEN_ADDRESS,
      g_param_spec_string("listen-address", "Listen address",
                          "Multiaddress to listen on, such as /ip4/0.0.0.0/udp/9000/quic-v1. Unset: every IPv4 "
                          "interface on a port the system picks",
                          nullptr, READ_WRITE));
  g_object_class_install_property(
      object_class, PROP_DIAL_ADDRESSES,
      g_param_spec_string("dial-addresses", "Dial addresses",
                          "Comma-separated peers to dial once listening and again whenever they are not connected, "
                          "each /ip4/ADDRESS/udp/PORT/quic-v1/p2p/PEER-ID",
                          nullptr, READ_WRITE));
}

// Changes only the stored value; launch_from_properties reads it at the next launch. False tells
// the element to handle the id itself.
bool set_node_property(NodeProperties& properties, guint id, const GValue* value) {
  switch (id) {
    case PROP_PEER_SECRET: properties.peer_secret = optional_secret(value); return true;
    case PROP_GROUP_SECRET: properties.group_secret = optional_secret(value); return true;
    case PROP_FILTERED_PEER: properties.filtered_peer = optional_nonempty_string(value); return true;
    // An empty text is kept here, unlike for the addresses, and so reaches the launch as an empty
    // filter; only null brings back "info".
    case PROP_LOG_CONFIG: properties.log_config = optional_string(value); return true;
    case PROP_MDNS: properties.mdns = g_value_get_boolean(value); return true;
    case PROP_LISTEN_ADDRESS: properties.listen_address = optional_nonempty_string(value); return true;
    case PROP_DIAL_ADDRESSES: properties.dial_addresses = optional_nonempty_string(value); return true;
    default: return false;
  }
}

// The boolean is answered first because the rest share one path for optional texts. The secrets'
// ids select no text and so return false, like unknown ids.
bool get_node_property(const NodeProperties& properties, guint id, GValue* value) {
  if (id == PROP_MDNS) {
    g_value_set_boolean(value, properties.mdns);
    return true;
  }
  // Two levels of absence: a null pointer means the id is not readable here, while a pointer to an
  // empty optional means a known property without a value, which is reported as a null string.
  const std::optional<std::string>* text = nullptr;
  if (id == PROP_FILTERED_PEER) text = &properties.filtered_peer;
  if (id == PROP_LOG_CONFIG) text = &properties.log_config;
  if (id == PROP_LISTEN_ADDRESS) text = &properties.listen_address;
  if (id == PROP_DIAL_ADDRESSES) text = &properties.dial_addresses;
  if (text == nullptr) return false;
  // GValue makes its own copy of the text, so the result does not depend on `properties` after the
  // call.
  g_value_set_string(value, *text ? (*text)->c_str() : nullptr);
  return true;
}

rt::Expected<p2p::LaunchedNode, p2p::LaunchError> launch_from_properties(GstElement* element,
                                                                       GstDebugCategory* category,
                                                                       std::string_view log_target,
                                                                       const NodeProperties& properties) {
  // Has to come first, since the settings below dereference the group secret.
  if (!properties.group_secret) {
    return rt::unexpected(p2p::LaunchError{p2p::LaunchError::Kind::InvalidSetting, "group-secret",
                                           rt::Error(std::string(p2p::MISSING_GROUP_SECRET))});
  }
  // The text that `value_or` returns is a temporary, and split_addresses sees it only through a
  // view. That works because the temporary lives until the call has finished and the addresses
  // come back as strings of their own.
  p2p::NodeSettings settings{.group_secret = *properties.group_secret,
                             .peer_secret = properties.peer_secret,
                             .filtered_peer = properties.filtered_peer,
                             .log_config = properties.log_config.value_or("info"),
                             .mdns = properties.mdns,
                             .listen_address = properties.listen_address,
                             .dial_addresses = split_addresses(properties.dial_addresses.value_or(""))};
  auto launched = p2p::launch_node(settings, log_target);
  // Ignored directives do not fail the launch; each gets one warning. A failed launch is returned
  // unchanged.
  if (launched) {
    for (const auto& directive : launched->ignored_log_directives)
      GST_CAT_WARNING_OBJECT(category, element, "log-config: ignoring directive \"%s\"", directive.c_str());
  }
  return launched;
}

// `node` and `peers` are checked separately, so either may be null without the other.
void add_node_stats(GstStructure* stats, const p2p::NodeHandle* node,
                    const PeerMessageForwarder* peers) {
  std::string peer_id;
  std::string addresses;
  if (node != nullptr) {
    peer_id = node->local_peer_id().to_base58();
    // The comma goes in front of every address but the first, so two addresses give "a,b" and none
    // gives an empty text.
    for (const auto& address : node->listen_addresses(std::chrono::seconds(0)))
      addresses += (addresses.empty() ? "" : ",") + address.to_string();
  }
  // The cast is needed for the variadic call below, which reads exactly a guint for G_TYPE_UINT; a
  // size_t may be wider.
  guint admitted = peers != nullptr ? static_cast<guint>(peers->admitted_peers()) : 0;
  gst_structure_set(stats, "admitted-peers", G_TYPE_UINT, admitted, "peer-id", G_TYPE_STRING, peer_id.c_str(),
                    "listen-addresses", G_TYPE_STRING, addresses.c_str(), nullptr);
  add_peers_field(stats, node);
}

}  // namespace sorvane
