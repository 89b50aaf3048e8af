#include "main_loop_thread.h"

#include <glib.h>

namespace tamsel {
namespace {

// The control of the loop that this thread runs; read by bus handlers on the same thread.
thread_local void* current_control = nullptr;

}  // namespace

void MainLoopThread::Control::request_quit() {
  quit_requested.store(true);
  // A wakeup that comes before the thread polls stays pending, so the request is never lost.
  g_main_context_wakeup(nullptr);
}

MainLoopThread::MainLoopThread() : control_(std::make_shared<Control>()), thread_(run, control_) {}

MainLoopThread::~MainLoopThread() {
  quit();
  join_or_detach();
}

void MainLoopThread::quit() { control_->request_quit(); }

void MainLoopThread::join_or_detach() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void MainLoopThread::quit_current() {
  if (current_control != nullptr) static_cast<Control*>(current_control)->request_quit();
}

void MainLoopThread::run(std::shared_ptr<Control> control) {
  current_control = control.get();
  while (!control->quit_requested.load()) g_main_context_iteration(nullptr, TRUE);
  current_control = nullptr;
}

}  // namespace tamsel
