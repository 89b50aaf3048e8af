#pragma once
// The completion handler of a pending asynchronous operation, stored without its type so that the
// cancellation token, the broadcast channel and the task set can keep lists of waiters.
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/system_executor.hpp>

namespace rt::detail {

// Owns one asio completion handler and keeps its executor's work counted until the handler runs.
// complete() may be called from any thread: the handler itself always runs through asio::post on its
// associated executor (the system executor when it has none), never inline in the caller.
// Used by one thread at a time.
template <class... Args>
class PendingCompletion {
 public:
  PendingCompletion() = default;

  template <class Handler>
    requires(!std::is_same_v<std::decay_t<Handler>, PendingCompletion>)
  explicit PendingCompletion(Handler&& handler)
      : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}

  explicit operator bool() const { return impl_ != nullptr; }

  // Schedules the handler with `args`; the object is empty afterwards. Does nothing when empty.
  void complete(Args... args) {
    if (!impl_) return;
    auto impl = std::move(impl_);
    impl->complete(std::move(impl), std::move(args)...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void complete(std::unique_ptr<Base> self, Args... args) = 0;
  };

  template <class Handler>
  struct Impl final : Base {
    using Executor = asio::associated_executor_t<Handler, asio::system_executor>;

    explicit Impl(Handler h)
        : handler(std::move(h)), work(asio::get_associated_executor(handler, asio::system_executor())) {}

    void complete(std::unique_ptr<Base> self, Args... args) override {
      Executor executor = work.get_executor();
      // The handler moves into the posted function; `self` (this object) is released now, the work
      // guard with it, after the post has queued the function that keeps the executor busy.
      asio::post(executor, [handler = std::move(handler), values = std::make_tuple(std::move(args)...)]() mutable {
        // The operation is over: its cancellation slot must no longer point at our cancel handler.
        // Cleared here, on the handler's own executor, where asio emits cancellation signals.
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.clear();
        std::apply([&](auto&&... v) { std::move(handler)(std::move(v)...); }, std::move(values));
      });
      self.reset();
    }

    Handler handler;
    asio::executor_work_guard<Executor> work;
  };

  std::unique_ptr<Base> impl_;
};

}  // namespace rt::detail
