#pragma once
// A shareable cancellation flag: cancel once from any thread, query it, wait for it (blocking with a
// deadline, or asynchronously on an asio executor), and derive child tokens.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>

#include "runtime/pending_completion.h"

namespace rt {

// A handle to shared cancellation state; copies name the same token. Any thread; internally locked.
// Cancelling wakes every waiter: threads blocked in wait_until/wait_for, asynchronous waiters (their
// handlers are posted to their executors), callers of std::condition_variable_any waits on
// stop_token(), and child tokens.
class CancellationToken {
 public:
  using Clock = std::chrono::steady_clock;

  // A new, uncancelled token.
  CancellationToken();

  // Cancels the token. Only the first call has an effect; returns whether this call cancelled it.
  bool cancel() const;
  bool is_cancelled() const { return state_->source.stop_requested(); }

  // Blocks until the token is cancelled or `deadline` passes; returns whether it is cancelled.
  bool wait_until(Clock::time_point deadline) const;
  bool wait_for(Clock::duration timeout) const { return wait_until(deadline_after(timeout)); }

  // Completes with no arguments once the token is cancelled (at once, through the handler's executor,
  // if it already is). Also completes when the operation's own asio cancellation slot fires; callers
  // that need to tell the two apart check is_cancelled(). Usable with asio::use_awaitable.
  template <class CompletionToken>
  auto async_wait(CompletionToken&& token) const {
    return asio::async_initiate<CompletionToken, void()>(
        [state = state_](auto handler) { start_async_wait(state, std::move(handler)); }, token);
  }

  // A token that is cancelled when this one is (also at once if this one already is); cancelling
  // the child leaves this token alone. The link lasts as long as the child's state.
  CancellationToken child() const;

  // For std::condition_variable_any waits and std::stop_callback registrations.
  std::stop_token stop_token() const { return state_->source.get_token(); }

  // Whether two handles name the same token.
  friend bool operator==(const CancellationToken& a, const CancellationToken& b) { return a.state_ == b.state_; }

  // A deadline `timeout` from now that saturates instead of overflowing for huge timeouts.
  static Clock::time_point deadline_after(Clock::duration timeout);

 private:
  struct State;
  struct ParentLink {
    State* child;
    void operator()() const;
  };

  struct State {
    std::stop_source source;
    std::mutex mutex;
    uint64_t next_waiter_id = 1;
    std::vector<std::pair<uint64_t, detail::PendingCompletion<>>> async_waiters;
    // Declared last so that it is unlinked first: after that the parent can no longer reach us.
    std::optional<std::stop_callback<ParentLink>> parent_link;
  };

  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}

  static void cancel_state(State& state);

  template <class Handler>
  static void start_async_wait(const std::shared_ptr<State>& state, Handler handler) {
    // Ids are taken before the slot handler is installed, and the slot is set up before the waiter
    // becomes visible to cancel(): the completion (which clears the slot) can then never overtake it.
    uint64_t id;
    {
      std::lock_guard lock(state->mutex);
      id = state->next_waiter_id++;
    }
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<AbandonWait>(state, id);
    detail::PendingCompletion<> completion(std::move(handler));
    {
      std::lock_guard lock(state->mutex);
      if (!state->source.stop_requested()) {
        state->async_waiters.emplace_back(id, std::move(completion));
        return;
      }
    }
    completion.complete();
  }

  // Cancellation-slot handler: ends one asynchronous wait without cancelling the token.
  struct AbandonWait {
    std::shared_ptr<State> state;
    uint64_t id;
    void operator()(asio::cancellation_type) const { abandon_wait(*state, id); }
  };
  static void abandon_wait(State& state, uint64_t id);

  std::shared_ptr<State> state_;
};

}  // namespace rt
