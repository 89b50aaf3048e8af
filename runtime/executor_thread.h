#pragma once
// One worker thread that runs an asio io_context: posted work, timers and socket I/O.
#include <functional>
#include <string>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace rt {

// Owns its worker thread; construct and destroy from one thread (the owner). post() from any thread.
class ExecutorThread {
 public:
  // Starts the worker at once; `name` becomes the thread's name (at most 15 characters on Linux).
  explicit ExecutorThread(std::string name);
  ~ExecutorThread();
  ExecutorThread(const ExecutorThread&) = delete;
  ExecutorThread& operator=(const ExecutorThread&) = delete;

  asio::io_context& context() { return context_; }
  asio::io_context::executor_type executor() { return context_.get_executor(); }
  const std::string& name() const { return name_; }
  bool running_in_this_thread() const { return std::this_thread::get_id() == worker_.get_id(); }

  void post(std::function<void()> work);
  // Lets queued work run, stops the context and joins the worker. Idempotent; must not be called from
  // the worker itself.
  void shutdown();

 private:
  std::string name_;
  asio::io_context context_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_guard_;
  std::thread worker_;
};

}  // namespace rt
