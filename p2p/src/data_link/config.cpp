/*
 * Maps each link protocol to its log name and to the stream protocol id it selects; NoConnection
 * and DataAndVideo select none, so callers have to handle an empty result.
 */
#include "p2p/src/data_link/config.h"

namespace p2p::data_link {

std::string_view describe(LinkProtocol protocol) {
  switch (protocol) {
    case LinkProtocol::NoConnection: return "NoConnection";
    case LinkProtocol::Data: return "Data";
    case LinkProtocol::Video: return "Video";
    case LinkProtocol::DataAndVideo: return "DataAndVideo";
  }
  // Reached only by a value cast from outside the enumerators.
  return "unknown";
}

std::optional<std::string_view> protocol_id(LinkProtocol protocol) {
  switch (protocol) {
    case LinkProtocol::Data: return DATA_PROTOCOL;
    case LinkProtocol::Video: return VIDEO_PROTOCOL;
    case LinkProtocol::NoConnection:
    case LinkProtocol::DataAndVideo: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace p2p::data_link
