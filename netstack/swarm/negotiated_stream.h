#pragma once
// A stream whose protocol was negotiated, as the swarm hands it to a handler, and the keep-alive count
// behind the idle-connection rule.
#include <functional>
#include <memory>
#include <string>

#include "netstack/core/stream.h"
#include "netstack/multistream/lazy_dialer.h"

namespace netstack::swarm {

// How many streams keep one connection busy: the ones we open from their request on, the peer's once
// negotiated. Worker thread only.
class KeepAlive {
 public:
  class Guard;
  explicit KeepAlive(std::function<void()> on_change) : on_change_(std::move(on_change)) {}
  size_t count() const { return count_; }
  // Counts one more stream until the returned guard is released or destroyed.
  static Guard acquire(const std::shared_ptr<KeepAlive>& keep_alive);

 private:
  void changed() {
    if (on_change_) on_change_();
  }
  size_t count_ = 0;
  std::function<void()> on_change_;
};

class KeepAlive::Guard {
 public:
  Guard() = default;
  explicit Guard(std::shared_ptr<KeepAlive> owner) : owner_(std::move(owner)) {}
  Guard(Guard&& other) noexcept : owner_(std::move(other.owner_)) {}
  Guard& operator=(Guard&& other) noexcept {
    if (this != &other) {
      release();
      owner_ = std::move(other.owner_);
    }
    return *this;
  }
  ~Guard() { release(); }
  void release() {
    if (auto owner = std::move(owner_)) {
      --owner->count_;
      owner->changed();
    }
  }

 private:
  std::shared_ptr<KeepAlive> owner_;
};

inline KeepAlive::Guard KeepAlive::acquire(const std::shared_ptr<KeepAlive>& keep_alive) {
  ++keep_alive->count_;
  keep_alive->changed();
  return Guard(keep_alive);
}

// A negotiated stream: the protocol it speaks, and while it lives it keeps its connection from being
// closed as idle. Runs on the worker thread only; destroying it resets the stream if still open.
class NegotiatedStream final : public Stream {
 public:
  NegotiatedStream(std::unique_ptr<Stream> inner, std::string protocol, KeepAlive::Guard guard)
      : inner_(std::move(inner)), protocol_(std::move(protocol)), guard_(std::move(guard)) {}
  // An optimistic outbound stream: its protocol is proposed, the answer not read yet.
  NegotiatedStream(std::unique_ptr<multistream::LazyDialerStream> inner, std::string protocol, KeepAlive::Guard guard)
      : lazy_(inner.get()), inner_(std::move(inner)), protocol_(std::move(protocol)), guard_(std::move(guard)) {}

  const std::string& protocol() const { return protocol_; }
  // Whether the peer accepted the protocol: at once for a stream negotiated before it was handed over;
  // for an optimistic one, once the peer's answer is read (the caller bounds that wait).
  asio::awaitable<rt::Expected<void, multistream::NegotiationError>> protocol_confirmed() {
    if (!lazy_) co_return rt::Expected<void, multistream::NegotiationError>{};
    auto answer = co_await lazy_->confirmed();
    co_return answer;
  }
  // Stops this stream from keeping its connection open (for protocols such as ping that must not).
  void ignore_for_keep_alive() { guard_.release(); }

  StreamId id() const override { return inner_->id(); }
  asio::awaitable<rt::Expected<rt::Bytes, StreamError>> read_some() override { return inner_->read_some(); }
  asio::awaitable<rt::Expected<void, StreamError>> write(rt::Bytes data) override { return inner_->write(std::move(data)); }
  void close_write() override { inner_->close_write(); }
  void send_after_earlier_streams() override { inner_->send_after_earlier_streams(); }
  void reset() override { inner_->reset(); }

 private:
  multistream::LazyDialerStream* lazy_ = nullptr;  // inner_, when optimistic
  std::unique_ptr<Stream> inner_;
  std::string protocol_;
  KeepAlive::Guard guard_;
};

}  // namespace netstack::swarm
