#pragma once
// Runs QUIC transports on a "swarm-rt" worker for tests and benchmarks: blocking calls from the test
// thread into the worker, and a thread-safe record of listener events.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>

#include "netstack/quic/transport.h"
#include "runtime/executor_thread.h"
#include "tests/support/relay_thread.h"
#include "tests/support/stream_echo.h"

namespace netstack::quic::testing {

inline constexpr auto DEADLINE = std::chrono::seconds(30);

// Owns the worker; any thread may call into it.
class Worker {
 public:
  Worker() : thread_("swarm-rt") {}
  ~Worker() { thread_.shutdown(); }

  asio::any_io_executor executor() { return thread_.executor(); }

  // Runs `make()` (which returns an awaitable) on the worker and waits for its result.
  template <class MakeAwaitable>
  auto run(MakeAwaitable make) {
    auto future = asio::co_spawn(thread_.executor(), std::move(make), asio::use_future);
    if (future.wait_for(DEADLINE) != std::future_status::ready) throw std::runtime_error("worker deadline passed");
    return future.get();
  }
  // Runs `work()` on the worker and waits for its result.
  template <class Work>
  auto call(Work work) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto future = task.get_future();
    thread_.post([&task] { task(); });
    if (future.wait_for(DEADLINE) != std::future_status::ready) throw std::runtime_error("worker deadline passed");
    return future.get();
  }

 private:
  rt::ExecutorThread thread_;
};

// Echoes every stream `connection` accepts, on the worker, until the connection ends.
inline void serve_echo_on(Worker& worker, std::shared_ptr<Connection> connection) {
  worker.call([&] {
    asio::co_spawn(worker.executor(), test_support::serve_echo(std::move(connection)), asio::detached);
    return 0;
  });
}

// The loopback address that reaches `peer` through `relay`.
inline Multiaddr through(const test_support::RelayThread& relay, const PeerId& peer) {
  return make_quic_address({127, 0, 0, 1}, relay.port()).with(P2p{peer});
}

// Listener events as they arrive (pushed on the worker, read from the test thread).
class EventLog {
 public:
  std::function<void(ListenerEvent)> sink() {
    return [this](ListenerEvent event) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
      changed_.notify_all();
    };
  }
  // Waits for the first not yet taken event of type T that satisfies `accept`, and takes it.
  template <class T, class Accept>
  std::optional<T> take(Accept accept, std::chrono::milliseconds deadline = DEADLINE) {
    std::unique_lock lock(mutex_);
    std::optional<T> found;
    changed_.wait_for(lock, deadline, [&] {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (auto* event = std::get_if<T>(&*it); event && accept(*event)) {
          found = std::move(*event);
          events_.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  template <class T>
  std::optional<T> take() {
    return take<T>([](const T&) { return true; });
  }
  template <class T>
  size_t count() {
    std::lock_guard lock(mutex_);
    size_t total = 0;
    for (const auto& event : events_) total += std::holds_alternative<T>(event) ? 1 : 0;
    return total;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ListenerEvent> events_;
};

}  // namespace netstack::quic::testing
