#pragma once
// What a connection that cannot keep up with the outgoing frames sends: video frames that can still
// arrive in time, the newest first in line, never a frame the stream's time limit would cut.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "p2p/link_frame.h"

namespace p2p::data_link {

// A video frame older than this (from its publication) is not started. A live picture this late is of
// no use to a viewer, and since every frame of a stream was published before the stream opened, a frame
// started within this age leaves the rest of the stream's 1 s limit (800 ms) to carry it whole.
inline constexpr std::chrono::milliseconds MAX_FRAME_AGE{200};

// Outbound streams of a connection that may hold data at once: the one being written and the one
// before it, whose last bytes are still on their way. A third would only compete with the first two
// for the same link, and each would carry its frames later.
inline constexpr size_t MAX_STREAMS_IN_FLIGHT = 2;

// A video frame with a publication time: live video, which a late arrival makes useless. Other kinds
// (the metadata a receiver needs to decode, data frames) and frames whose sender gave no publication
// time are always sent.
bool is_live(const LinkFrame& frame);

// Whether `frame` is live and was published more than MAX_FRAME_AGE before `now`.
bool too_old(const LinkFrame& frame, std::chrono::steady_clock::time_point now);

// Removes the frames that are too old from `waiting`; returns how many.
uint64_t drop_too_old(std::deque<LinkFrame>& waiting, std::chrono::steady_clock::time_point now);

// Removes every live frame of `waiting` but the newest, for a link that is behind: the frame that goes
// next is the one whose picture is current. The others stay, in order. Returns how many went.
uint64_t keep_newest_live(std::deque<LinkFrame>& waiting);

}  // namespace p2p::data_link
