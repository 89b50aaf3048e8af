#pragma once
// Runs a coroutine on an executor thread and blocks a foreign thread until it has finished.
#include <future>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "runtime/executor_thread.h"
#include "runtime/expected.h"

namespace rt {

enum class BlockOnError {
  OnWorkerThread,  // called on the worker itself, which would wait for itself; the task did not run
  WorkerStopped,   // the worker stopped and its context was destroyed before the task finished
};

inline std::string_view describe(BlockOnError error) {
  switch (error) {
    case BlockOnError::OnWorkerThread: return "block_on called on the executor's own thread";
    case BlockOnError::WorkerStopped: return "executor stopped before the task finished";
  }
  return "unknown block_on error";
}

// Spawns `task` on `executor`'s worker and waits for its result on the calling thread. T must be
// default-constructible (asio's spawn completion requires it). Tasks report their failures as
// values; an exception that escapes the task is rethrown here.
template <class T>
Expected<T, BlockOnError> block_on(ExecutorThread& executor, asio::awaitable<T> task) {
  if (executor.running_in_this_thread()) return unexpected(BlockOnError::OnWorkerThread);
  std::future<T> result = asio::co_spawn(executor.executor(), std::move(task), asio::use_future);
  try {
    return result.get();
  } catch (const std::future_error&) {
    return unexpected(BlockOnError::WorkerStopped);
  }
}

}  // namespace rt
