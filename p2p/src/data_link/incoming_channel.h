#pragma once
// The incoming-frame channel: frames from every admitted peer, for the programs on this node.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "p2p/link_frame.h"
#include "runtime/broadcast.h"
#include "runtime/expected.h"

namespace p2p::data_link {

// The share of the incoming channel a frame counts against: the peer that sent it. Distinct peers
// share only if their ids' 64-bit hashes collide. Frames without an origin share one.
uint64_t sender_share(const LinkFrame& frame);

// A channel in overflow mode whose overflow takes its room from the sender holding the most frames,
// so that a fast member cannot push out another member's frames.
rt::Expected<std::pair<rt::broadcast::Sender<LinkFrame>, rt::broadcast::Receiver<LinkFrame>>,
             rt::broadcast::CreateError>
incoming_frame_channel(size_t capacity);

}  // namespace p2p::data_link
