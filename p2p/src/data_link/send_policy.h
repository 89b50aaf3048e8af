#pragma once
// What a connection that cannot keep up with the outgoing frames sends: video frames that can still
// arrive in time, a newer picture in place of one that waited too long, never a frame the stream's
// time limit would cut.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "netstack/core/congestion_gauge.h"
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
// One more stream may hold data while the link is idle: the peer's transport has acknowledged all but
// at most IDLE_LINK_BYTES_IN_FLIGHT (the few packets a delayed acknowledgement covers), so what keeps
// the streams open is the peer's application reading them one after the other, as js-libp2p's reader
// does. The extra stream keeps such a reader busy while the next batch is written; a link that is
// behind has its queue in flight and never gets one.
inline constexpr size_t EXTRA_STREAMS_WHILE_LINK_IDLE = 1;
inline constexpr uint64_t IDLE_LINK_BYTES_IN_FLIGHT = 4 * 1024;

// A live frame gives way to the newer live frames waiting behind it once they hold
// MAX_BYTES_BEHIND_NEWER, or once it has waited longer than MAX_WAIT_BEHIND_NEWER from its
// publication and they would take the link longer than that too at its measured delivery rate (any
// newer frame will, while no rate is measured): a link that keeps frames waiting is behind, and of two
// pictures the viewer wants the current one. The wait is far above what a stream's set-up costs on a
// link that keeps up, and far below MAX_FRAME_AGE, so that what an overloaded link carries is recent.
// The rate keeps what a link that keeps up on average carries whole: small frames waiting behind a large
// one (a key frame) cross quickly once it is through, and dropping one would spoil every picture up to
// the next key frame.
inline constexpr std::chrono::milliseconds MAX_WAIT_BEHIND_NEWER{30};
// Enough newer bytes to keep the link busy while the next stream starts (a few milliseconds of a
// loopback or gigabit link) without a standing queue of pictures: with frames this large or larger
// only the newest waits.
inline constexpr size_t MAX_BYTES_BEHIND_NEWER = 512 * 1024;

// A video frame with a publication time: live video, which a late arrival makes useless. Other kinds
// (the metadata a receiver needs to decode, data frames) and frames whose sender gave no publication
// time are always sent.
inline bool is_live(const LinkFrame& frame) {
  return frame.kind == FrameKind::VideoFrame && frame.published != std::chrono::steady_clock::time_point{};
}

// Whether `frame` is live and was published more than MAX_FRAME_AGE before `now`.
bool too_old(const LinkFrame& frame, std::chrono::steady_clock::time_point now);

// How many outbound streams may hold data at once on a link whose congestion state reads `link`.
size_t streams_in_flight_allowed(const netstack::CongestionSample& link);

// Removes the frames that are too old from `waiting`; returns how many.
uint64_t drop_too_old(std::deque<LinkFrame>& waiting, std::chrono::steady_clock::time_point now);

// The bytes `frame` takes on a stream, about: what it counts for in MAX_BYTES_BEHIND_NEWER.
size_t wire_size(const LinkFrame& frame);

// For each of `frames`, in order, the wire size of the live frames after it: what may supersede it.
template <typename Frames>
std::vector<size_t> live_bytes_behind(const Frames& frames) {
  std::vector<size_t> behind(frames.size());
  size_t after = 0;
  for (size_t i = frames.size(); i-- > 0;) {
    behind[i] = after;
    if (is_live(frames[i])) after += wire_size(frames[i]);
  }
  return behind;
}

// Whether `frame` is live and gives way to the newer live frames behind it, which take `newer_bytes`
// (0: none), on a link that delivers `link_bytes_per_second` (0: not measured).
bool superseded(const LinkFrame& frame, size_t newer_bytes, std::chrono::steady_clock::time_point now,
                uint64_t link_bytes_per_second);

// Removes the live frames of `waiting` that the newer live ones behind them supersede at `now`; the
// others stay, in order. Returns how many went.
uint64_t drop_superseded(std::deque<LinkFrame>& waiting, std::chrono::steady_clock::time_point now,
                         uint64_t link_bytes_per_second);

}  // namespace p2p::data_link
