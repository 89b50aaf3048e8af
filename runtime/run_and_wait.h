#pragma once
// Runs a function on an executor's thread and blocks the calling thread until it has returned.
#include <future>
#include <type_traits>
#include <utility>

#include <asio/post.hpp>

namespace rt {

// Returns what `work` returned (or nothing for void). Call it from another thread than the
// executor's, while that executor runs: waiting on the executor's own thread would wait forever.
// An exception thrown by `work` is rethrown here.
template <class Executor, class F>
std::invoke_result_t<F&> run_and_wait(const Executor& executor, F&& work) {
  using T = std::invoke_result_t<F&>;
  std::packaged_task<T()> task(std::forward<F>(work));
  std::future<T> result = task.get_future();
  asio::post(executor, [&task] { task(); });
  return result.get();
}

}  // namespace rt
