/*
 * Creates the broadcast channel for received frames together with the function that charges each
 * frame to a share: the hash of its sender's peer id, or 0 without an origin.
 */
#include "p2p/src/data_link/incoming_channel.h"

#include <functional>

#include "p2p/frame_origin.h"

namespace p2p::data_link {

uint64_t sender_share(const LinkFrame& frame) {
  return frame.origin ? std::hash<netstack::PeerId>{}(frame.origin->peer_id) : 0;
}

rt::Expected<std::pair<rt::broadcast::Sender<LinkFrame>, rt::broadcast::Receiver<LinkFrame>>,
             rt::broadcast::CreateError>
incoming_frame_channel(size_t capacity) {
  auto created = rt::broadcast::channel<LinkFrame>(capacity, sender_share);
  if (created) created->first.set_overflow(true);
  return created;
}

}  // namespace p2p::data_link
