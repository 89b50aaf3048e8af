#pragma once
// A bounded multi-producer, multi-consumer broadcast channel: every active receiving end receives
// every item published after it was made, in publishing order.
//
// - Fixed capacity (at least 1). In overflow mode, publishing into a full channel discards the oldest
//   item; a receiver that had not received it learns how many items it missed (Overflowed) where the
//   discarded item would have come, then continues with the next item still queued. Without overflow
//   mode a full channel refuses (try_publish) or makes the publisher wait for room.
// - Fair shares (optional, given at creation): a share function names the share each item belongs
//   to, e.g. the peer that sent it. Then overflow discards the oldest item of the share holding the
//   most items (ties: the oldest item among those shares), so a fast publisher displaces only its own
//   items once it holds more than the others, wherever they sit in the queue.
// - Receiving ends are active (Receiver) or inactive (InactiveReceiver). An inactive end keeps the
//   channel open and can make active ends, but receives nothing and holds no queue position. An
//   active end made from it sees only what is published afterwards; a copy of an active end starts
//   at the original's position.
// - While no active end exists, publishing waits (publish_until, async_publish) or is refused with
//   Inactive (try_publish).
// - The channel closes when its last sender or its last receiving end (active or inactive) goes, or
//   on close(). Publishing into a closed channel fails and gives the item back; receivers first
//   drain what was queued for them, then report Closed.
//
// Every end may be used from any thread (the channel is internally locked), but one end object by
// one thread at a time. Asynchronous operations complete through asio::post on the completion
// handler's executor and support asio per-operation cancellation.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>

#include "runtime/broadcast_types.h"
#include "runtime/cancellation_token.h"
#include "runtime/expected.h"
#include "runtime/pending_completion.h"

namespace rt::broadcast {

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
class InactiveReceiver;

// Names the share an item belongs to (see "Fair shares" above). Called with the channel locked, once
// per published item: it must not use the channel.
template <class T>
using ShareOf = std::function<uint64_t(const T&)>;

namespace detail {

// A uniformly random number in [0, choices): where the fair three-way wait starts looking.
unsigned random_start(unsigned choices);

// A receiving end's position: the publishing number of the next item it will receive. Heap-allocated
// so that a pending asynchronous receive keeps pointing at it when the Receiver object moves.
struct Cursor {
  uint64_t position = 0;
};

// The state all ends share. Every member is guarded by `mutex`.
template <class T>
class Shared {
 public:
  using Clock = std::chrono::steady_clock;

  Shared(size_t capacity, ShareOf<T> share_of) : capacity_(capacity), share_of_(std::move(share_of)) {}

  // Handlers to run once the lock is released: a handler is never invoked (or even posted) while the
  // channel is locked, so that its executor's own locks cannot deadlock with ours.
  struct Completions {
    std::vector<std::pair<rt::detail::PendingCompletion<WaitOutcome<T>>, WaitOutcome<T>>> receives;
    std::vector<std::pair<rt::detail::PendingCompletion<PublishResult<T>>, PublishResult<T>>> publishes;

    void run() {
      for (auto& [completion, outcome] : receives) completion.complete(std::move(outcome));
      for (auto& [completion, result] : publishes) completion.complete(std::move(result));
    }
  };

  struct Slot {
    T item;
    size_t unread;      // active receivers that have not received this item yet
    uint64_t position;  // publishing number; increasing along the queue, with gaps where items were discarded
    uint64_t share;     // from share_of_; 0 without it
  };

  struct ReceiveOp {
    uint64_t id;
    Cursor* cursor;
    rt::detail::PendingCompletion<WaitOutcome<T>> completion;
  };

  struct PublishOp {
    uint64_t id;
    T item;
    rt::detail::PendingCompletion<PublishResult<T>> completion;
  };

  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

  // Runs `change(lock, done)` with the channel locked, then, once the lock is released, the
  // completions it collected; returns what `change` returned. Every change from an end goes through
  // here, so no handler ever runs under the lock.
  template <class F>
  auto locked(F&& change) {
    using R = std::invoke_result_t<F&, std::unique_lock<std::mutex>&, Completions&>;
    Completions done;
    if constexpr (std::is_void_v<R>) {
      {
        auto held = lock();
        change(held, done);
      }
      done.run();
    } else {
      std::optional<R> result;
      {
        auto held = lock();
        result.emplace(change(held, done));
      }
      done.run();
      return std::move(*result);
    }
  }

  // --- ends coming and going (called with the lock held) ---

  void add_sender() { ++senders_; }

  void remove_sender(Completions& done) {
    if (--senders_ == 0) close(done);
    settle(done);
  }

  void add_active(Cursor& cursor, uint64_t position, Completions& done) {
    cursor.position = position;
    ++active_;
    for (size_t i = index_at(position); i < queue_.size(); ++i) ++queue_[i].unread;
    settle(done);
  }

  void add_active_at_end(Cursor& cursor, Completions& done) { add_active(cursor, end_position(), done); }

  void remove_active(Cursor& cursor, Completions& done) {
    cancel_receives_of(&cursor, done);
    for (size_t i = index_at(cursor.position); i < queue_.size(); ++i) --queue_[i].unread;
    drop_read_items();
    --active_;
    if (active_ + inactive_ == 0) close(done);
    settle(done);
  }

  void add_inactive() { ++inactive_; }

  void remove_inactive(Completions& done) {
    if (--inactive_ == 0 && active_ == 0) close(done);
    settle(done);
  }

  uint64_t end_position() const { return next_position_; }

  // --- publishing ---

  // `discard`: whether a full channel in overflow mode discards an item (or refuses, as outside it).
  PublishResult<T> try_publish(T&& item, Completions& done, bool discard = true) {
    if (closed_) return unexpected(PublishError<T>{PublishFailure::Closed, std::move(item)});
    if (active_ == 0) return unexpected(PublishError<T>{PublishFailure::Inactive, std::move(item)});
    if ((!overflow_ || !discard) && queue_.size() >= capacity_) {
      return unexpected(PublishError<T>{PublishFailure::Full, std::move(item)});
    }
    push(std::move(item));
    settle(done);
    return {};
  }

  PublishResult<T> publish_until(std::unique_lock<std::mutex>& lock, T&& item, Clock::time_point deadline,
                                 const std::stop_token& stop, Completions& done) {
    for (;;) {
      if (closed_) return unexpected(PublishError<T>{PublishFailure::Closed, std::move(item)});
      if (can_publish()) {
        push(std::move(item));
        settle(done);
        return {};
      }
      if (stop.stop_requested()) return unexpected(PublishError<T>{PublishFailure::Cancelled, std::move(item)});
      if (Clock::now() >= deadline) return unexpected(PublishError<T>{PublishFailure::TimedOut, std::move(item)});
      ++blocked_publishers_;
      publisher_wakeup_.wait_until(lock, stop, deadline, [&] { return closed_ || can_publish(); });
      --blocked_publishers_;
    }
  }

  // Queues an asynchronous publish, or completes it into `done` when it can be decided now.
  void start_publish(PublishOp op, Completions& done) {
    if (closed_) {
      done.publishes.emplace_back(std::move(op.completion),
                                  unexpected(PublishError<T>{PublishFailure::Closed, std::move(op.item)}));
      return;
    }
    pending_publishes_.push_back(std::move(op));
    settle(done);
  }

  void abandon_publish(uint64_t id, Completions& done) {
    auto it = std::find_if(pending_publishes_.begin(), pending_publishes_.end(),
                           [id](const PublishOp& op) { return op.id == id; });
    if (it == pending_publishes_.end()) return;
    done.publishes.emplace_back(std::move(it->completion),
                                unexpected(PublishError<T>{PublishFailure::Cancelled, std::move(it->item)}));
    pending_publishes_.erase(it);
  }

  // --- receiving ---

  // The next outcome for `cursor`, or nothing when it has to wait.
  std::optional<WaitOutcome<T>> receive(Cursor& cursor, Completions& done) {
    size_t index = index_at(cursor.position);
    // Every position between the cursor and the next queued item belongs to an item this receiver had
    // not received when it was discarded.
    uint64_t next = index < queue_.size() ? queue_[index].position : next_position_;
    if (cursor.position < next) {
      uint64_t missed = next - cursor.position;
      cursor.position = next;
      return WaitOutcome<T>::overflowed(missed);
    }
    if (index < queue_.size()) {
      Slot& slot = queue_[index];
      cursor.position = slot.position + 1;
      std::optional<WaitOutcome<T>> outcome;
      // The last reader of the oldest item takes it instead of copying it.
      if (--slot.unread == 0 && index == 0) {
        outcome = WaitOutcome<T>::of_item(std::move(slot.item));
        drop_read_items();
        if (!overflow_) settle(done);
      } else {
        outcome = WaitOutcome<T>::of_item(slot.item);
      }
      return outcome;
    }
    if (closed_) return WaitOutcome<T>::closed();
    return std::nullopt;
  }

  bool has_outcome(const Cursor& cursor) const { return cursor.position < next_position_ || closed_; }

  // Blocks until one of item, deadline, cancellation is ready. When several are, the one reported is
  // picked by looking at the three in turn from a random start, so that none can hide the others.
  WaitOutcome<T> receive_until(std::unique_lock<std::mutex>& lock, Cursor& cursor, Clock::time_point deadline,
                               const std::stop_token& stop, Completions& done) {
    for (;;) {
      bool item_ready = has_outcome(cursor);
      bool timed_out = Clock::now() >= deadline;
      bool cancelled = stop.stop_requested();
      if (item_ready || timed_out || cancelled) {
        unsigned start = random_start(3);
        for (unsigned k = 0; k < 3; ++k) {
          switch ((start + k) % 3) {
            case 0:
              if (item_ready) return *receive(cursor, done);
              break;
            case 1:
              if (timed_out) return WaitOutcome<T>::timed_out();
              break;
            default:
              if (cancelled) return WaitOutcome<T>::cancelled();
              break;
          }
        }
      }
      ++blocked_receivers_;
      receiver_wakeup_.wait_until(lock, stop, deadline, [&] { return has_outcome(cursor); });
      --blocked_receivers_;
    }
  }

  void start_receive(ReceiveOp op, Completions& done) {
    if (auto outcome = receive(*op.cursor, done)) {
      done.receives.emplace_back(std::move(op.completion), std::move(*outcome));
      return;
    }
    pending_receives_.push_back(std::move(op));
  }

  void abandon_receive(uint64_t id, Completions& done) {
    auto it = std::find_if(pending_receives_.begin(), pending_receives_.end(),
                           [id](const ReceiveOp& op) { return op.id == id; });
    if (it == pending_receives_.end()) return;
    done.receives.emplace_back(std::move(it->completion), WaitOutcome<T>::cancelled());
    pending_receives_.erase(it);
  }

  // --- state ---

  bool close(Completions& done) {
    if (closed_) return false;
    closed_ = true;
    for (auto& op : pending_publishes_) {
      done.publishes.emplace_back(std::move(op.completion),
                                  unexpected(PublishError<T>{PublishFailure::Closed, std::move(op.item)}));
    }
    pending_publishes_.clear();
    settle(done);
    return true;
  }

  void set_overflow(bool overflow, Completions& done) {
    overflow_ = overflow;
    settle(done);
  }

  bool overflow() const { return overflow_; }
  bool closed() const { return closed_; }
  size_t capacity() const { return capacity_; }
  size_t size() const { return queue_.size(); }
  size_t senders() const { return senders_; }
  size_t active() const { return active_; }
  size_t inactive() const { return inactive_; }

  uint64_t next_op_id() { return next_op_id_.fetch_add(1, std::memory_order_relaxed); }

 private:
  bool can_publish() const { return !closed_ && active_ > 0 && (overflow_ || queue_.size() < capacity_); }

  // Index of the first queued item at or after `position`; queue_.size() when there is none.
  size_t index_at(uint64_t position) const {
    if (queue_.empty() || queue_.front().position >= position) return 0;
    // Positions are consecutive until an item is discarded from the middle; only then search.
    uint64_t offset = position - queue_.front().position;
    if (offset < queue_.size() && queue_[offset].position == position) return static_cast<size_t>(offset);
    auto it = std::lower_bound(queue_.begin(), queue_.end(), position,
                               [](const Slot& slot, uint64_t wanted) { return slot.position < wanted; });
    return static_cast<size_t>(it - queue_.begin());
  }

  void push(T&& item) {
    if (queue_.size() >= capacity_) discard_one();
    uint64_t share = share_of_ ? share_of_(item) : 0;
    queue_.push_back(Slot{std::move(item), active_, next_position_++, share});
    if (share_of_) ++held_[share];
  }

  // Makes room in a full channel. Without shares the oldest item goes. With shares, the oldest item of
  // the share holding the most items goes; the first such item from the front is also the oldest among
  // tied shares.
  void discard_one() {
    if (!share_of_) {
      queue_.pop_front();
      return;
    }
    size_t most = 0;
    for (const auto& [share, count] : held_) most = std::max(most, count);
    auto victim = std::find_if(queue_.begin(), queue_.end(),
                               [&](const Slot& slot) { return held_.find(slot.share)->second == most; });
    release_share(victim->share);
    queue_.erase(victim);
  }

  void drop_read_items() {
    while (!queue_.empty() && queue_.front().unread == 0) {
      if (share_of_) release_share(queue_.front().share);
      queue_.pop_front();
    }
  }

  void release_share(uint64_t share) {
    auto it = held_.find(share);
    if (--it->second == 0) held_.erase(it);
  }

  void cancel_receives_of(const Cursor* cursor, Completions& done) {
    for (auto it = pending_receives_.begin(); it != pending_receives_.end();) {
      if (it->cursor == cursor) {
        done.receives.emplace_back(std::move(it->completion), WaitOutcome<T>::cancelled());
        it = pending_receives_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Brings waiting asynchronous publishers and receivers up to date with the channel, then wakes
  // blocked threads. Publishing can feed receivers and receiving can make room, so it repeats until
  // nothing moves.
  void settle(Completions& done) {
    if (!settling_) {
      settling_ = true;
      bool moved = true;
      while (moved) {
        moved = false;
        while (!pending_publishes_.empty() && can_publish()) {
          PublishOp op = std::move(pending_publishes_.front());
          pending_publishes_.pop_front();
          push(std::move(op.item));
          done.publishes.emplace_back(std::move(op.completion), PublishResult<T>{});
          moved = true;
        }
        for (auto it = pending_receives_.begin(); it != pending_receives_.end();) {
          if (auto outcome = receive(*it->cursor, done)) {
            done.receives.emplace_back(std::move(it->completion), std::move(*outcome));
            it = pending_receives_.erase(it);
            moved = true;
          } else {
            ++it;
          }
        }
      }
      settling_ = false;
    }
    if (blocked_receivers_ > 0) receiver_wakeup_.notify_all();
    if (blocked_publishers_ > 0) publisher_wakeup_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable_any receiver_wakeup_;
  std::condition_variable_any publisher_wakeup_;
  size_t blocked_receivers_ = 0;
  size_t blocked_publishers_ = 0;

  std::deque<Slot> queue_;
  uint64_t next_position_ = 0;  // position of the next item published
  const size_t capacity_;
  const ShareOf<T> share_of_;
  // Items queued per share, for shares holding at least one: at most capacity_ entries.
  std::unordered_map<uint64_t, size_t> held_;
  bool overflow_ = false;
  bool closed_ = false;
  bool settling_ = false;
  size_t senders_ = 0;
  size_t active_ = 0;
  size_t inactive_ = 0;

  std::deque<PublishOp> pending_publishes_;
  std::deque<ReceiveOp> pending_receives_;
  std::atomic<uint64_t> next_op_id_{1};
};

}  // namespace detail

// Creates a channel of the given capacity (overflow mode off) with one sender and one active receiver.
// With `share_of`, overflow makes room by fair shares (see the top of this file).
template <class T>
Expected<std::pair<Sender<T>, Receiver<T>>, CreateError> channel(size_t capacity, ShareOf<T> share_of = {}) {
  if (capacity == 0) return unexpected(CreateError::ZeroCapacity);
  auto shared = std::make_shared<detail::Shared<T>>(capacity, std::move(share_of));
  return std::pair<Sender<T>, Receiver<T>>(Sender<T>(shared), Receiver<T>::at_end(shared));
}

// The operations that every end offers about the channel as a whole. Any thread.
template <class T>
class EndBase {
 public:
  // Number of active receiving ends (inactive ends are not counted).
  size_t receiver_count() const { return query(&detail::Shared<T>::active); }
  size_t inactive_receiver_count() const { return query(&detail::Shared<T>::inactive); }
  size_t sender_count() const { return query(&detail::Shared<T>::senders); }
  bool is_closed() const { return query(&detail::Shared<T>::closed); }
  // Items queued for at least one active receiver.
  size_t len() const { return query(&detail::Shared<T>::size); }
  size_t capacity() const { return query(&detail::Shared<T>::capacity); }
  bool overflow() const { return query(&detail::Shared<T>::overflow); }

  // Overflow mode: whether publishing into a full channel discards an item (the oldest, or the oldest
  // of the largest share when the channel has shares).
  void set_overflow(bool overflow) {
    shared_->locked([&](auto&, auto& done) { shared_->set_overflow(overflow, done); });
  }

  // Closes the channel; returns whether this call closed it.
  bool close() {
    return shared_->locked([&](auto&, auto& done) { return shared_->close(done); });
  }

 protected:
  explicit EndBase(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}

  template <class R>
  R query(R (detail::Shared<T>::*getter)() const) const {
    auto lock = shared_->lock();
    return ((*shared_).*getter)();
  }

  std::shared_ptr<detail::Shared<T>> shared_;
};

// The publishing end. Copies are further senders; the channel closes when the last one goes.
// Any thread, one thread at a time per Sender object.
template <class T>
class Sender : public EndBase<T> {
  using Shared = detail::Shared<T>;

 public:
  using Clock = std::chrono::steady_clock;

  Sender(const Sender& other) : EndBase<T>(other.shared_) {
    auto lock = this->shared_->lock();
    this->shared_->add_sender();
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(this->shared_, other.shared_);
    return *this;
  }
  ~Sender() {
    if (!this->shared_) return;
    this->shared_->locked([&](auto&, auto& done) { this->shared_->remove_sender(done); });
  }

  // Publishes without waiting: Closed, Inactive (no active receiver) or Full (full, overflow mode off)
  // give the item back.
  PublishResult<T> try_publish(T item) {
    return this->shared_->locked([&](auto&, auto& done) { return this->shared_->try_publish(std::move(item), done); });
  }
  // Like try_publish, but a full channel gives the item back with Full in overflow mode too, for a
  // publisher that would rather wait a little than discard.
  PublishResult<T> try_publish_into_room(T item) {
    return this->shared_->locked(
        [&](auto&, auto& done) { return this->shared_->try_publish(std::move(item), done, /*discard=*/false); });
  }

  // Publishes, waiting while no receiver is active (or, overflow mode off, while the channel is full),
  // until `deadline` (TimedOut) or until `token` is cancelled (Cancelled). Closed when the channel is.
  PublishResult<T> publish_until(T item, Clock::time_point deadline, const CancellationToken& token) {
    return publish_with(std::move(item), deadline, token.stop_token());
  }
  PublishResult<T> publish_until(T item, Clock::time_point deadline) {
    return publish_with(std::move(item), deadline, std::stop_token());
  }

  // The asynchronous form of publish_until without a deadline: completes with PublishResult<T>;
  // cancelling the operation through its asio cancellation slot completes it with Cancelled.
  template <class CompletionToken>
  auto async_publish(T item, CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(PublishResult<T>)>(
        [shared = this->shared_](auto handler, T item) {
          uint64_t id = shared->next_op_id();
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) slot.template emplace<AbandonPublish>(shared, id);
          shared->locked([&](auto&, auto& done) {
            shared->start_publish(
                typename Shared::PublishOp{id, std::move(item),
                                           rt::detail::PendingCompletion<PublishResult<T>>(std::move(handler))},
                done);
          });
        },
        token, std::move(item));
  }

 private:
  friend Expected<std::pair<Sender<T>, Receiver<T>>, CreateError> channel<T>(size_t, ShareOf<T>);

  explicit Sender(std::shared_ptr<Shared> shared) : EndBase<T>(std::move(shared)) {
    auto lock = this->shared_->lock();
    this->shared_->add_sender();
  }

  PublishResult<T> publish_with(T&& item, Clock::time_point deadline, const std::stop_token& stop) {
    return this->shared_->locked([&](auto& lock, auto& done) {
      return this->shared_->publish_until(lock, std::move(item), deadline, stop, done);
    });
  }

  struct AbandonPublish {
    std::shared_ptr<Shared> shared;
    uint64_t id;
    void operator()(asio::cancellation_type) const {
      shared->locked([&](auto&, auto& done) { shared->abandon_publish(id, done); });
    }
  };
};

// An active receiving end. A copy starts at this end's position and then receives independently.
// Any thread, one thread at a time per Receiver object.
template <class T>
class Receiver : public EndBase<T> {
  using Shared = detail::Shared<T>;

 public:
  using Clock = std::chrono::steady_clock;

  Receiver(const Receiver& other) : EndBase<T>(other.shared_), cursor_(std::make_unique<detail::Cursor>()) {
    this->shared_->locked([&](auto&, auto& done) {
      this->shared_->add_active(*cursor_, other.cursor_->position, done);
    });
  }
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(this->shared_, other.shared_);
    std::swap(cursor_, other.cursor_);
    return *this;
  }
  ~Receiver() { release(); }

  // Takes the next item without waiting.
  Expected<T, RecvError> try_recv() {
    auto outcome = this->shared_->locked([&](auto&, auto& done) { return this->shared_->receive(*cursor_, done); });
    if (!outcome) return unexpected(RecvError{RecvErrorKind::Empty});
    if (outcome->kind == WaitKind::Overflowed) return unexpected(RecvError{RecvErrorKind::Overflowed, outcome->missed});
    if (outcome->kind == WaitKind::Closed) return unexpected(RecvError{RecvErrorKind::Closed});
    return std::move(*outcome->item);
  }

  // Blocks until the next outcome: Frame, Overflowed or Closed from the channel, TimedOut at
  // `deadline`, Cancelled when `token` is cancelled. When several are ready at once, the one reported
  // is chosen at random (see Shared::receive_until).
  WaitOutcome<T> recv_until(Clock::time_point deadline, const CancellationToken& token) {
    return receive_with(deadline, token.stop_token());
  }
  WaitOutcome<T> recv_until(Clock::time_point deadline) { return receive_with(deadline, std::stop_token()); }

  // Completes with the next WaitOutcome<T> (Frame, Overflowed or Closed); cancelling the operation
  // through its asio cancellation slot, or destroying this end, completes it with Cancelled.
  template <class CompletionToken>
  auto async_recv(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(WaitOutcome<T>)>(
        [shared = this->shared_, cursor = cursor_.get()](auto handler) {
          uint64_t id = shared->next_op_id();
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) slot.template emplace<AbandonReceive>(shared, id);
          shared->locked([&](auto&, auto& done) {
            shared->start_receive(
                typename Shared::ReceiveOp{id, cursor,
                                           rt::detail::PendingCompletion<WaitOutcome<T>>(std::move(handler))},
                done);
          });
        },
        token);
  }

  // A new active end positioned after the newest item: it sees only items published from now on.
  Receiver new_receiver() const { return at_end(this->shared_); }

  // Turns this end into an inactive one; items queued only for it are released.
  InactiveReceiver<T> deactivate() && {
    this->shared_->locked([&](auto&, auto& done) {
      this->shared_->add_inactive();
      this->shared_->remove_active(*cursor_, done);
    });
    auto shared = std::move(this->shared_);
    cursor_.reset();
    return InactiveReceiver<T>(std::move(shared));
  }

 private:
  friend Expected<std::pair<Sender<T>, Receiver<T>>, CreateError> channel<T>(size_t, ShareOf<T>);
  friend class InactiveReceiver<T>;

  Receiver(std::shared_ptr<Shared> shared, std::unique_ptr<detail::Cursor> cursor)
      : EndBase<T>(std::move(shared)), cursor_(std::move(cursor)) {}

  static Receiver at_end(std::shared_ptr<Shared> shared) {
    auto cursor = std::make_unique<detail::Cursor>();
    shared->locked([&](auto&, auto& done) { shared->add_active_at_end(*cursor, done); });
    return Receiver(std::move(shared), std::move(cursor));
  }

  WaitOutcome<T> receive_with(Clock::time_point deadline, const std::stop_token& stop) {
    return this->shared_->locked(
        [&](auto& lock, auto& done) { return this->shared_->receive_until(lock, *cursor_, deadline, stop, done); });
  }

  void release() {
    if (!this->shared_) return;
    this->shared_->locked([&](auto&, auto& done) { this->shared_->remove_active(*cursor_, done); });
    this->shared_.reset();
  }

  struct AbandonReceive {
    std::shared_ptr<Shared> shared;
    uint64_t id;
    void operator()(asio::cancellation_type) const {
      shared->locked([&](auto&, auto& done) { shared->abandon_receive(id, done); });
    }
  };

  std::unique_ptr<detail::Cursor> cursor_;
};

// An inactive receiving end: keeps the channel open and makes active ends, receives nothing and
// holds no queue position. Copies are further inactive ends. Any thread, one at a time per object.
template <class T>
class InactiveReceiver : public EndBase<T> {
  using Shared = detail::Shared<T>;

 public:
  InactiveReceiver(const InactiveReceiver& other) : EndBase<T>(other.shared_) {
    auto lock = this->shared_->lock();
    this->shared_->add_inactive();
  }
  InactiveReceiver(InactiveReceiver&& other) noexcept = default;
  InactiveReceiver& operator=(InactiveReceiver other) noexcept {
    std::swap(this->shared_, other.shared_);
    return *this;
  }
  ~InactiveReceiver() { release(); }

  // A new active end that sees only items published from now on; this end stays.
  Receiver<T> activate_cloned() const { return Receiver<T>::at_end(this->shared_); }

  // Turns this end into an active one that sees only items published from now on.
  Receiver<T> activate() && {
    Receiver<T> active = Receiver<T>::at_end(this->shared_);
    release();
    return active;
  }

 private:
  friend class Receiver<T>;

  explicit InactiveReceiver(std::shared_ptr<Shared> shared) : EndBase<T>(std::move(shared)) {}

  void release() {
    if (!this->shared_) return;
    this->shared_->locked([&](auto&, auto& done) { this->shared_->remove_inactive(done); });
    this->shared_.reset();
  }
};

}  // namespace rt::broadcast
