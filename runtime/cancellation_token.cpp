/*
 * Implements cancellation on top of a std::stop_source kept in shared state. Setting the stop flag
 * wakes blocked threads and runs the links to child tokens; asynchronous waiters sit in a separate
 * list that is drained afterwards. Whoever removes a waiter from that list under the mutex
 * completes it, which keeps each completion to one.
 */
#include "runtime/cancellation_token.h"

#include <algorithm>
#include <condition_variable>

namespace rt {

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken::Clock::time_point CancellationToken::deadline_after(Clock::duration timeout) {
  auto now = Clock::now();
  if (timeout <= Clock::duration::zero()) return now;
  // Compares against the remaining distance, because adding first could overflow.
  if (timeout >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + timeout;
}

bool CancellationToken::cancel() const {
  if (state_->source.stop_requested()) return false;
  // Several threads may pass the check above; request_stop() returns true for just one of them,
  // and that one drains the waiters.
  bool first = state_->source.request_stop();
  if (first) cancel_state(*state_);
  return first;
}

void CancellationToken::cancel_state(State& state) {
  // request_stop() has already run the std::stop_callback registrations (blocked waiters, children);
  // the asynchronous waiters are taken under the lock that start_async_wait checks the flag under.
  std::vector<std::pair<uint64_t, detail::PendingCompletion<>>> waiters;
  {
    std::lock_guard lock(state.mutex);
    waiters.swap(state.async_waiters);
  }
  for (auto& [id, completion] : waiters) completion.complete();
}

void CancellationToken::ParentLink::operator()() const {
  // A child already cancelled on its own gets false here, so its waiters are not drained again.
  if (child->source.request_stop()) cancel_state(*child);
}

bool CancellationToken::wait_until(Clock::time_point deadline) const {
  std::mutex mutex;
  std::condition_variable_any wakeup;
  std::unique_lock lock(mutex);
  // The predicate never holds, so only a stop request or the deadline ends the wait, and
  // is_cancelled() supplies the answer.
  return wakeup.wait_until(lock, state_->source.get_token(), deadline, [] { return false; }) ||
         is_cancelled();
}

CancellationToken CancellationToken::child() const {
  // The link is stored inside this state, so it holds a raw pointer; a shared one would keep the
  // state alive forever.
  auto child_state = std::make_shared<State>();
  // Constructing the link runs it at once when this token is already cancelled.
  child_state->parent_link.emplace(state_->source.get_token(), ParentLink{child_state.get()});
  return CancellationToken(std::move(child_state));
}

void CancellationToken::abandon_wait(State& state, uint64_t id) {
  detail::PendingCompletion<> completion;
  {
    std::lock_guard lock(state.mutex);
    auto it = std::find_if(state.async_waiters.begin(), state.async_waiters.end(),
                           [id](const auto& waiter) { return waiter.first == id; });
    // Cancelling the token took the waiter first and completes it.
    if (it == state.async_waiters.end()) return;
    completion = std::move(it->second);
    state.async_waiters.erase(it);
  }
  completion.complete();
}

}  // namespace rt
