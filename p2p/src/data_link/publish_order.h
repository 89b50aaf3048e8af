#pragma once
// The order in which the readers of one connection's inbound streams publish their frames, and the
// short wait for room in a full incoming channel that goes with it.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "netstack/core/stream.h"
#include "p2p/link_frame.h"
#include "runtime/broadcast.h"
#include "runtime/wake_event.h"

namespace p2p::data_link {

// How long a reader gives the receivers to take a frame from a full channel before it publishes over
// the oldest one, and how often it looks meanwhile.
inline constexpr auto MAX_WAIT_FOR_ROOM = std::chrono::milliseconds(2);
inline constexpr auto ROOM_POLL = std::chrono::microseconds(100);
// The most one stream's reader waits, for its turn and for room, in all: a tenth of the stream's default
// time limit, so that a receiver that stopped taking frames costs a stream no more than that.
inline constexpr auto MAX_WAIT_PER_STREAM = std::chrono::milliseconds(100);

// One read may bring hundreds of frames of a sender that writes large batches at once, far more than
// the incoming channel holds; published back to back they would overwrite frames that a receiver
// keeping up on average was about to take. So a reader about to publish into a channel that its slowest
// receiver has let fill waits up to MAX_WAIT_FOR_ROOM for a frame to be taken; a receiver that takes
// none in that time is behind, and gets the newest frames.
//
// A sender's streams carry its frames in the order it opened them, and while one reader waits another
// stream of the connection must not publish newer frames past it: the readers that hold decoded frames
// publish one at a time, the oldest stream first (lowest stream id, then the first to arrive). Waiting
// for the turn counts against a reader's MAX_WAIT_PER_STREAM like waiting for room, and nobody waits
// for room while a reader holding frames has spent its share, so no stream waits longer than that in
// all however many streams queue. Worker thread only.
class PublishOrder {
 public:
  class Reader;

  explicit PublishOrder(asio::any_io_executor executor) : changed_(std::move(executor)) {}

 private:
  using Clock = std::chrono::steady_clock;
  using Place = std::pair<netstack::StreamId, uint64_t>;  // stream id, arrival

  // The least wait any reader holding frames has left at `now`.
  Clock::duration least_left(Clock::time_point now) const;

  // The readers holding decoded frames, by place: the first one's turn it is.
  std::map<Place, Reader*> holding_;
  uint64_t arrivals_ = 0;
  rt::WakeEvent changed_;  // a reader gave up its turn
};

// One inbound stream's place in its connection's order. Worker thread only.
class PublishOrder::Reader {
 public:
  Reader(std::shared_ptr<PublishOrder> order, netstack::StreamId stream);
  Reader(Reader&& other) noexcept;
  Reader& operator=(Reader&&) = delete;
  ~Reader() { release(); }

  // Before each decoded frame is published: holds frames from now until release(); true when no older
  // stream's reader holds frames, so that this one may publish into room at once.
  bool take_turn();
  // When it may not: waits while an older stream's reader holds frames, then while `incoming` is full
  // (see PublishOrder).
  asio::awaitable<void> wait_turn(const rt::broadcast::Sender<LinkFrame>& incoming);
  // No whole frame left to publish: newer streams' readers may go.
  void release();

 private:
  friend class PublishOrder;

  // What is left of this reader's MAX_WAIT_PER_STREAM at `now`, counting a wait under way.
  Clock::duration left(Clock::time_point now) const;
  bool first() const { return order_->holding_.begin()->second == this; }
  asio::awaitable<void> wait_for_room(const rt::broadcast::Sender<LinkFrame>& incoming);

  std::shared_ptr<PublishOrder> order_;  // null once moved from
  Place place_;
  bool holding_ = false;
  Clock::duration spent_ = Clock::duration::zero();
  std::optional<Clock::time_point> waiting_since_;
};

}  // namespace p2p::data_link
