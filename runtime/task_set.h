#pragma once
// A bounded set of running asio coroutines, each with a time limit counted from its insertion.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "runtime/expected.h"
#include "runtime/pending_completion.h"
#include "runtime/task_set_error.h"

namespace rt {

// Runs coroutines returning R on one executor, at most `capacity` at a time. Each task must finish
// within `time_limit` of its insertion; a task that does not is reported as TimedOut and receives a
// terminal asio cancellation (its coroutine then unwinds; whatever it returns is discarded).
// Outcomes are collected one at a time, in the order they happened. A task holds its place from its
// insertion until its outcome is collected. Destroying the set cancels every running task.
// Runs on its executor's thread only (the executor must not run handlers on other threads).
template <class R>
class TaskSet {
 public:
  using Clock = std::chrono::steady_clock;
  using Outcome = Expected<R, TaskError>;

  TaskSet(asio::any_io_executor executor, size_t capacity, Clock::duration time_limit)
      : core_(std::make_shared<Core>(std::move(executor), capacity, time_limit)) {}

  ~TaskSet() { Core::shut_down(core_); }

  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Starts `task` unless the set is full; a refused task is destroyed without having run.
  Expected<void, TaskSetError> try_insert(asio::awaitable<R> task) { return Core::insert(core_, std::move(task)); }

  // The next outcome (a finished task's value, TimedOut or Failed), or nothing yet.
  std::optional<Outcome> try_next() { return core_->take_next(); }

  // Completes (no arguments) once try_next() has an outcome, or when the operation's asio
  // cancellation slot fires, or when the set is destroyed.
  template <class CompletionToken>
  auto async_wait_ready(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void()>(
        [core = core_](auto handler) { Core::start_wait(core, std::move(handler)); }, token);
  }

  // Tasks holding a place: running, plus finished or timed out but not yet collected.
  size_t size() const { return core_->running + core_->ready.size(); }
  bool empty() const { return size() == 0; }
  size_t capacity() const { return core_->capacity; }
  Clock::duration time_limit() const { return core_->time_limit; }

 private:
  struct Entry {
    uint64_t id;
    Clock::time_point deadline;
    bool settled = false;  // its outcome is queued (finished or timed out): no longer running
    // Lives until the coroutine has finished, also after a timeout: its slot is bound to the task.
    asio::cancellation_signal signal;
  };

  struct Core : std::enable_shared_from_this<Core> {
    Core(asio::any_io_executor ex, size_t cap, Clock::duration limit)
        : executor(std::move(ex)), capacity(cap), time_limit(limit), timer(executor) {}

    static Expected<void, TaskSetError> insert(const std::shared_ptr<Core>& core, asio::awaitable<R> task) {
      if (core->running + core->ready.size() >= core->capacity) return unexpected(TaskSetError::Full);
      uint64_t id = core->next_id++;
      Entry& entry = core->entries.emplace_back();
      entry.id = id;
      entry.deadline = Clock::now() + core->time_limit;
      ++core->running;
      asio::co_spawn(core->executor, guard(std::move(task)),
                     asio::bind_cancellation_slot(entry.signal.slot(),
                                                  [core, id](std::exception_ptr, std::optional<Outcome> outcome) {
                                                    core->finished(id, std::move(outcome));
                                                  }));
      arm_timer(core);
      return {};
    }

    // Turns an escaping exception into a Failed outcome.
    static asio::awaitable<std::optional<Outcome>> guard(asio::awaitable<R> task) {
      std::string failure;
      try {
        co_return Outcome(co_await std::move(task));
      } catch (const std::exception& error) {
        failure = error.what();
      } catch (...) {
        failure = "unknown exception";
      }
      co_return Outcome(unexpected(TaskError{TaskErrorKind::Failed, std::move(failure)}));
    }

    void finished(uint64_t id, std::optional<Outcome> outcome) {
      auto it = find(id);
      if (it == entries.end()) return;
      if (!it->settled) {
        it->settled = true;
        --running;
        ready.push_back(outcome ? std::move(*outcome)
                                : Outcome(unexpected(TaskError{TaskErrorKind::Failed, "task ended without a result"})));
        // An idle set must not keep its executor busy with a pending timer.
        if (running == 0) timer.cancel();
        wake_waiters();
      }
      // The coroutine may still be unwinding inside asio's spawn machinery, which reads the
      // cancellation state stored in the entry's signal: release the entry once it is done.
      asio::post(executor, [self = this->shared_from_this(), id] {
        auto done = self->find(id);
        if (done != self->entries.end()) self->entries.erase(done);
      });
    }

    std::optional<Outcome> take_next() {
      expire(Clock::now());
      if (ready.empty()) return std::nullopt;
      Outcome outcome = std::move(ready.front());
      ready.pop_front();
      return outcome;
    }

    void expire(Clock::time_point now) {
      bool any = false;
      for (auto& entry : entries) {
        if (entry.settled) continue;
        if (entry.deadline > now) break;  // deadlines grow with insertion order
        entry.settled = true;
        --running;
        ready.push_back(unexpected(TaskError{TaskErrorKind::TimedOut, {}}));
        entry.signal.emit(asio::cancellation_type::terminal);
        any = true;
      }
      if (any) wake_waiters();
    }

    static void arm_timer(const std::shared_ptr<Core>& core) {
      if (core->timer_armed) return;
      auto next = std::find_if(core->entries.begin(), core->entries.end(), [](const Entry& e) { return !e.settled; });
      if (next == core->entries.end()) return;
      core->timer_armed = true;
      core->timer.expires_at(next->deadline);
      core->timer.async_wait([weak = std::weak_ptr<Core>(core)](std::error_code error) {
        auto self = weak.lock();
        if (!self || self->shutting_down) return;
        self->timer_armed = false;
        if (!error) self->expire(Clock::now());
        // Also after a cancellation: tasks inserted meanwhile found the timer still armed.
        arm_timer(self);
      });
    }

    template <class Handler>
    static void start_wait(const std::shared_ptr<Core>& core, Handler handler) {
      uint64_t id = core->next_id++;
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.template emplace<AbandonWait>(core, id);
      detail::PendingCompletion<> completion(std::move(handler));
      core->expire(Clock::now());
      if (!core->ready.empty() || core->shutting_down) {
        completion.complete();
        return;
      }
      core->waiters.emplace_back(id, std::move(completion));
    }

    struct AbandonWait {
      std::weak_ptr<Core> core;
      uint64_t id;
      void operator()(asio::cancellation_type) const {
        auto self = core.lock();
        if (!self) return;
        auto it = std::find_if(self->waiters.begin(), self->waiters.end(), [this](auto& w) { return w.first == id; });
        if (it == self->waiters.end()) return;
        auto completion = std::move(it->second);
        self->waiters.erase(it);
        completion.complete();
      }
    };

    void wake_waiters() {
      auto woken = std::move(waiters);
      waiters.clear();
      for (auto& [id, completion] : woken) completion.complete();
    }

    static void shut_down(const std::shared_ptr<Core>& core) {
      core->shutting_down = true;
      core->timer.cancel();
      for (auto& entry : core->entries) {
        if (!entry.settled) entry.signal.emit(asio::cancellation_type::terminal);
      }
      core->wake_waiters();
    }

    typename std::list<Entry>::iterator find(uint64_t id) {
      return std::find_if(entries.begin(), entries.end(), [id](const Entry& e) { return e.id == id; });
    }

    asio::any_io_executor executor;
    const size_t capacity;
    const Clock::duration time_limit;
    asio::steady_timer timer;
    bool timer_armed = false;
    bool shutting_down = false;
    uint64_t next_id = 1;
    size_t running = 0;
    std::list<Entry> entries;  // insertion order; includes timed-out tasks still unwinding
    std::deque<Outcome> ready;
    std::vector<std::pair<uint64_t, detail::PendingCompletion<>>> waiters;
  };

  std::shared_ptr<Core> core_;
};

}  // namespace rt
