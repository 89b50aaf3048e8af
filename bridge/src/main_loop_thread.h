#pragma once
// The main-loop thread: dispatches GLib's default main context (and with it the pipeline's bus watch)
// until it is asked to quit.
#include <atomic>
#include <memory>
#include <thread>

namespace tamsel {

// Started by StartListening and stopped by the teardown, both with the bridge lock held; quit() may
// also come from a bus handler on the thread itself.
class MainLoopThread {
 public:
  // Starts the thread; it dispatches until quit() is called, however early that call comes.
  MainLoopThread();
  ~MainLoopThread();
  MainLoopThread(const MainLoopThread&) = delete;
  MainLoopThread& operator=(const MainLoopThread&) = delete;

  // Asks the loop to end after the dispatch in progress. Any thread.
  void quit();
  // Waits for the thread to end, or lets it end on its own when called from the thread itself (a host
  // callback on the main-loop thread that stops the pipeline).
  void join_or_detach();

  // Quits the loop that runs on the calling thread, if the calling thread is a main-loop thread.
  static void quit_current();

 private:
  struct Control {
    std::atomic<bool> quit_requested{false};
    void request_quit();
  };
  static void run(std::shared_ptr<Control> control);

  // Shared with the thread, so that a detached thread still finds it.
  std::shared_ptr<Control> control_;
  std::thread thread_;
};

}  // namespace tamsel
