#pragma once
// Turns a task set's ready outcomes into work steps of the object that polls the set.
#include <functional>
#include <memory>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/bind_executor.hpp>

#include "runtime/liveness.h"
#include "runtime/task_set.h"

namespace rt {

// Calls `wake` on `executor` once a watched set has an outcome to collect (or is destroyed), with at
// most one wait armed at a time, and never after the watch is destroyed. Its owner calls arm() at the
// end of every step that inserted or collected tasks. Runs on the sets' executor thread only.
class TaskSetWatch {
 public:
  TaskSetWatch(asio::any_io_executor executor, std::function<void()> wake)
      : executor_(std::move(executor)), wake_(std::move(wake)) {}

  TaskSetWatch(const TaskSetWatch&) = delete;
  TaskSetWatch& operator=(const TaskSetWatch&) = delete;

  // Arms a wait on `set` unless one is armed already or the set holds no task.
  template <class R>
  void arm(TaskSet<R>& set) {
    if (*armed_ || set.empty()) return;
    *armed_ = true;
    auto ready = [armed = armed_, wake = wake_, life = liveness_.token()] {
      *armed = false;
      if (life.alive()) wake();
    };
    set.async_wait_ready(asio::bind_executor(executor_, std::move(ready)));
  }

 private:
  asio::any_io_executor executor_;
  std::function<void()> wake_;
  std::shared_ptr<bool> armed_ = std::make_shared<bool>(false);
  Liveness liveness_;
};

}  // namespace rt
