#pragma once
// A time limit on a stream: when it passes, the stream is reset, which ends any read or write in flight.
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include "netstack/core/stream.h"
#include "runtime/duration.h"

namespace netstack {

// Runs on the stream's thread only. The timer touches the stream only while this object lives, so it
// must be destroyed before the stream.
class StreamDeadline {
 public:
  StreamDeadline(const asio::any_io_executor& executor, Stream& stream, rt::Duration limit);
  ~StreamDeadline();
  StreamDeadline(const StreamDeadline&) = delete;
  StreamDeadline& operator=(const StreamDeadline&) = delete;

  // Gives the stream `limit` from now instead (one more exchange on the same stream). No effect once
  // the limit has passed: the stream is reset by then.
  void restart(rt::Duration limit);
  // Whether the limit passed and reset the stream.
  bool expired() const { return state_->expired; }

 private:
  struct State {
    Stream* stream;
    bool expired = false;
  };
  void arm();

  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
};

}  // namespace netstack
