#include "runtime/executor_thread.h"

#include <asio/post.hpp>

#include "runtime/thread_name.h"

namespace rt {

ExecutorThread::ExecutorThread(std::string name)
    : name_(std::move(name)), work_guard_(asio::make_work_guard(context_)) {
  worker_ = std::thread([this] {
    set_current_thread_name(name_);
    context_.run();
  });
}

ExecutorThread::~ExecutorThread() { shutdown(); }

void ExecutorThread::post(std::function<void()> work) { asio::post(context_, std::move(work)); }

void ExecutorThread::shutdown() {
  if (!worker_.joinable()) return;
  work_guard_.reset();
  asio::post(context_, [this] { context_.stop(); });
  worker_.join();
}

}  // namespace rt
