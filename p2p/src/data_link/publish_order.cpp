#include "p2p/src/data_link/publish_order.h"

#include <algorithm>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace p2p::data_link {

PublishOrder::Clock::duration PublishOrder::least_left(Clock::time_point now) const {
  auto least = Clock::duration::max();
  for (const auto& [place, reader] : holding_) least = std::min(least, reader->left(now));
  return least;
}

PublishOrder::Reader::Reader(std::shared_ptr<PublishOrder> order, netstack::StreamId stream)
    : order_(std::move(order)), place_(stream, order_->arrivals_++) {}

PublishOrder::Reader::Reader(Reader&& other) noexcept
    : order_(std::move(other.order_)),
      place_(other.place_),
      holding_(std::exchange(other.holding_, false)),
      spent_(other.spent_),
      waiting_since_(other.waiting_since_) {
  if (holding_) order_->holding_[place_] = this;
}

void PublishOrder::Reader::release() {
  if (!holding_) return;
  const bool had_turn = first();
  order_->holding_.erase(place_);
  holding_ = false;
  if (had_turn && !order_->holding_.empty()) order_->changed_.notify();
}

PublishOrder::Clock::duration PublishOrder::Reader::left(Clock::time_point now) const {
  return MAX_WAIT_PER_STREAM - spent_ - (waiting_since_ ? now - *waiting_since_ : Clock::duration::zero());
}

bool PublishOrder::Reader::take_turn() {
  if (!holding_) {
    order_->holding_.emplace(place_, this);
    holding_ = true;
  }
  return first();
}

asio::awaitable<void> PublishOrder::Reader::wait_turn(const rt::broadcast::Sender<LinkFrame>& incoming) {
  take_turn();
  waiting_since_ = Clock::now();
  // Also when the wait ends by cancellation, so that the others' least_left() stays right.
  struct Spend {
    Reader& reader;
    ~Spend() {
      reader.spent_ += Clock::now() - *reader.waiting_since_;
      reader.waiting_since_.reset();
    }
  } spend{*this};
  while (!first()) co_await order_->changed_.wait();
  co_await wait_for_room(incoming);
}

asio::awaitable<void> PublishOrder::Reader::wait_for_room(const rt::broadcast::Sender<LinkFrame>& incoming) {
  const auto until = Clock::now() + MAX_WAIT_FOR_ROOM;
  asio::steady_timer poll(co_await asio::this_coro::executor);
  while (incoming.len() >= incoming.capacity()) {
    const auto now = Clock::now();
    const auto allowed = std::min(until - now, order_->least_left(now));
    if (allowed <= Clock::duration::zero()) co_return;
    poll.expires_after(std::min<Clock::duration>(ROOM_POLL, allowed));
    co_await poll.async_wait(asio::use_awaitable);
  }
}

}  // namespace p2p::data_link
