#pragma once
// One worker thread that runs an asio io_context: posted work, timers and socket I/O.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace rt {

// Owns its worker thread; construct, shut down and destroy from one thread (the owner), never from
// the worker. post() and executor() from any thread. A handler that throws is logged at ERROR
// (target "rt::executor") and the worker goes on with the next one.
class ExecutorThread {
 public:
  // Starts the worker at once; `name` becomes the thread's name (at most 15 characters on Linux,
  // longer names are cut). The name is set before any work runs.
  explicit ExecutorThread(std::string name);
  ~ExecutorThread();
  ExecutorThread(const ExecutorThread&) = delete;
  ExecutorThread& operator=(const ExecutorThread&) = delete;

  asio::io_context& context() { return context_; }
  asio::io_context::executor_type executor() { return context_.get_executor(); }
  const std::string& name() const { return name_; }
  bool running_in_this_thread() const { return std::this_thread::get_id() == worker_id_.load(); }
  // Whether shutdown() has joined the worker: nothing runs on it any more.
  bool joined() const { return joined_.load(); }

  void post(std::function<void()> work);
  // Lets the work queued so far run, then stops the context and joins the worker. Work that is
  // still waiting (timers, sockets, suspended coroutines) is abandoned and destroyed with the
  // context. Idempotent. Called from the worker itself it only stops the context; the owner's later
  // shutdown() or destructor joins.
  void shutdown();

 private:
  void run_worker();

  std::string name_;
  // Before the context: work destroyed with the context may still ask about the worker.
  std::atomic<std::thread::id> worker_id_{};  // written by the worker itself, first thing
  std::atomic<bool> joined_{false};
  asio::io_context context_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_guard_;
  std::thread worker_;
};

// Shares `object`, which belongs to `worker`'s thread (its sockets and timers live there): the last
// owner to let it go releases it on the worker, or at once when that owner is the worker itself or the
// worker has been joined (work the worker abandoned at shutdown is destroyed after the join). A release
// posted while the worker stops is not lost: the posted work owns the object. `worker` must outlive
// every copy.
template <class T>
std::shared_ptr<T> owned_by_worker(ExecutorThread& worker, std::unique_ptr<T> object) {
  return std::shared_ptr<T>(object.release(), [&worker](T* released) {
    std::unique_ptr<T> owned(released);
    if (worker.joined() || worker.running_in_this_thread()) return;
    asio::post(worker.executor(), [owned = std::move(owned)]() mutable { owned.reset(); });
  });
}

}  // namespace rt
