/*
 * Runs an asio context on one named thread until shutdown. The work guard keeps run() from
 * returning while the queue is empty, and a throwing handler is logged before the loop resumes the
 * same context. Shutdown queues its stop behind earlier work, then joins.
 */
#include "runtime/executor_thread.h"

#include <exception>

#include <asio/post.hpp>

#include "runtime/log/logger.h"
#include "runtime/thread_name.h"

namespace rt {

ExecutorThread::ExecutorThread(std::string name)
    : name_(std::move(name)), work_guard_(asio::make_work_guard(context_)) {
  // Started in the body, once the context and guard that the worker uses exist.
  worker_ = std::thread([this] { run_worker(); });
}

ExecutorThread::~ExecutorThread() { shutdown(); }

void ExecutorThread::run_worker() {
  worker_id_.store(std::this_thread::get_id());
  set_current_thread_name(name_);
  // run() returns normally only once the context is stopped; an exception leaves it resumable.
  for (;;) {
    try {
      context_.run();
      return;
    } catch (const std::exception& error) {
      P2P_ERROR("rt::executor", "handler failed", field("thread", name_), field("error", error.what()));
    } catch (...) {
      P2P_ERROR("rt::executor", "handler failed", field("thread", name_), field("error", "unknown exception"));
    }
  }
}

void ExecutorThread::post(std::function<void()> work) { asio::post(context_, std::move(work)); }

void ExecutorThread::shutdown() {
  // A thread cannot join itself, so worker_ stays joinable for the owner.
  if (running_in_this_thread()) {
    context_.stop();
    return;
  }
  if (!worker_.joinable()) return;
  work_guard_.reset();
  // Without an explicit stop, pending timers or sockets would keep run() going and block the join.
  asio::post(context_, [this] { context_.stop(); });
  worker_.join();
  joined_.store(true);
}

}  // namespace rt
