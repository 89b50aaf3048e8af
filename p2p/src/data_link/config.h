#pragma once
// The settings of the data link, shared by its module and its per-connection handlers.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace p2p::data_link {

// Which stream protocol a node's data link runs; only Data and Video name one.
enum class LinkProtocol { NoConnection = 0, Data = 1, Video = 2, DataAndVideo = 3 };

inline constexpr std::string_view DATA_PROTOCOL = "/velmora/dat/1";
inline constexpr std::string_view VIDEO_PROTOCOL = "/velmora/vid/1";

// The value's name ("NoConnection", "Data", "Video", "DataAndVideo"), as logs print it.
std::string_view describe(LinkProtocol protocol);
// The stream protocol id the value selects, if any.
std::optional<std::string_view> protocol_id(LinkProtocol protocol);

// Fixed when the module is made. A plain value; any thread.
struct DataLinkConfig {
  // Time limit of one stream's whole exchange, inbound or outbound, counted from its negotiation.
  std::chrono::steady_clock::duration stream_timeout = std::chrono::seconds(1);
  size_t inbound_capacity = 10;   // of the incoming-frame channel; at least 1
  size_t outbound_capacity = 10;  // of the outgoing-frame channel; at least 1
  // True: a handler sends nothing and publishes no received frame until its connection is admitted
  // (AllowStream). False: it streams both ways from its first step.
  bool wait_for_permission = true;
  LinkProtocol protocol = LinkProtocol::Video;
};

}  // namespace p2p::data_link
