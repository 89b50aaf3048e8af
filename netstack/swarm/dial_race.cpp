/*
 * Settles one dial over a list of addresses with either a connection or the failures. run() starts
 * the first batch and then waits on settled_; each started address gets a dial coroutine and a
 * timer, and both report to finish(). finish() records the outcome, starts the next address after
 * a failure and wakes run() to check again. The shared counters and flags have no lock, so all
 * steps must stay on one thread.
 */
#include "netstack/swarm/dial_race.h"

#include <algorithm>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "runtime/wake_event.h"

namespace netstack::swarm::detail {
namespace {

using DialResult = rt::Expected<std::shared_ptr<Connection>, DialFailure>;

// The attempts of one dial and their outcome. Worker thread only.
class DialRace : public std::enable_shared_from_this<DialRace> {
 public:
  DialRace(asio::any_io_executor executor, std::shared_ptr<Transport> transport, std::vector<Multiaddr> addresses,
           std::optional<PeerId> peer, Duration setup_timeout)
      : executor_(executor),
        transport_(std::move(transport)),
        addresses_(std::move(addresses)),
        peer_(std::move(peer)),
        setup_timeout_(setup_timeout),
        attempts_(addresses_.size()),
        settled_(executor) {}

  // With no addresses neither loop runs, and the result is a Transport error with an empty failure
  // list.
  asio::awaitable<rt::Expected<std::shared_ptr<Connection>, DialError>> run(size_t concurrency) {
    const size_t limit = std::max<size_t>(concurrency, 1);
    while (next_ < addresses_.size() && in_flight_ < limit) start_next();
    while (!winner_ && (in_flight_ > 0 || next_ < addresses_.size())) co_await settled_.wait();
    // Set before the timers are cancelled: from here on finish() changes nothing and just closes a
    // late connection.
    over_ = true;
    for (auto& attempt : attempts_)
      if (attempt.timer) attempt.timer->cancel();
    if (winner_) co_return std::move(winner_);
    std::vector<DialFailure> failures;
    // Without a winner the wait ends only when nothing is in flight and no address is left, so
    // every attempt holds a failure here.
    for (auto& attempt : attempts_) failures.push_back(std::move(*attempt.failure));
    co_return rt::unexpected(DialError{DialError::Kind::Transport, std::move(failures)});
  }

 private:
  struct Attempt {
    std::unique_ptr<asio::steady_timer> timer;
    std::optional<DialFailure> failure;
    bool finished = false;
  };

  void start_next() {
    const size_t index = next_++;
    ++in_flight_;
    auto& attempt = attempts_[index];
    // The time counts from this attempt's own start: three addresses dialled one at a time with
    // 500 ms each can take 1.5 s.
    attempt.timer = std::make_unique<asio::steady_timer>(executor_, setup_timeout_);
    // The timer holds the race weakly, while the dial coroutine below owns it, so an abandoned
    // dial can still reach finish() after run() has returned.
    attempt.timer->async_wait([weak = weak_from_this(), index](std::error_code error) {
      auto self = weak.lock();
      if (error || !self) return;
      self->finish(index,
                   rt::unexpected(DialFailure{self->addresses_[index], DialFailure::Kind::TimedOut, std::nullopt}));
    });
    asio::co_spawn(executor_, [self = shared_from_this(), index]() -> asio::awaitable<void> {
      auto result = co_await self->transport_->dial(self->addresses_[index], self->peer_);
      self->finish(index, std::move(result));
    }, asio::detached);
  }

  void finish(size_t index, DialResult result) {
    auto& attempt = attempts_[index];
    if (attempt.finished || over_) {
      // Its set-up time ran out, or another address won.
      if (result) (*result)->close(0);
      return;
    }
    // Whichever of timer and dial reports first takes the attempt; the other stops at the check
    // above, even if cancel() comes too late.
    attempt.finished = true;
    attempt.timer->cancel();
    --in_flight_;
    if (result && peer_ && (*result)->remote_peer() != *peer_) {
      const std::string reached = (*result)->remote_peer().to_base58();
      (*result)->close(0);
      result = rt::unexpected(DialFailure{addresses_[index], DialFailure::Kind::PeerIdMismatch,
                                          rt::Error("dialled " + peer_->to_base58() + ", reached " + reached)});
    }
    if (result) {
      winner_ = std::move(*result);
    } else {
      attempt.failure = std::move(result.error());
      // With limit 2 and three addresses, the first failure takes in_flight_ from 2 to 1 and this
      // call brings it back to 2. attempts_ never grows, so the reference above stays valid.
      if (next_ < addresses_.size()) start_next();
    }
    settled_.notify();
  }

  asio::any_io_executor executor_;
  std::shared_ptr<Transport> transport_;
  std::vector<Multiaddr> addresses_;
  std::optional<PeerId> peer_;
  Duration setup_timeout_;
  std::vector<Attempt> attempts_;  // one per address, same order
  size_t next_ = 0;                // the next address to dial
  size_t in_flight_ = 0;
  std::shared_ptr<Connection> winner_;
  bool over_ = false;
  rt::WakeEvent settled_;
};

}  // namespace

asio::awaitable<rt::Expected<std::shared_ptr<Connection>, DialError>> dial_addresses(
    std::shared_ptr<Transport> transport, std::vector<Multiaddr> addresses, std::optional<PeerId> peer,
    Duration setup_timeout, size_t concurrency) {
  auto race = std::make_shared<DialRace>(co_await asio::this_coro::executor, std::move(transport),
                                         std::move(addresses), std::move(peer), setup_timeout);
  co_return co_await race->run(concurrency);
}

}  // namespace netstack::swarm::detail
