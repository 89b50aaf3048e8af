/*
 * Resets a stream when its time runs out. The timer's handler shares State by shared_ptr, as it
 * may run after the StreamDeadline is gone.
 */
#include "netstack/core/stream_deadline.h"

namespace netstack {

StreamDeadline::StreamDeadline(const asio::any_io_executor& executor, Stream& stream, rt::Duration limit)
    : state_(std::make_shared<State>(State{&stream})), timer_(executor, limit) {
  arm();
}

StreamDeadline::~StreamDeadline() {
  // cancel() cannot stop a handler already queued as expired; the null stream makes it return.
  state_->stream = nullptr;
  timer_.cancel();
}

void StreamDeadline::restart(rt::Duration limit) {
  if (state_->expired) return;
  // Moving the expiry cancels the armed wait; its handler sees operation_aborted.
  timer_.expires_after(limit);
  arm();
}

void StreamDeadline::arm() {
  timer_.async_wait([state = state_](std::error_code error) {
    if (error || !state->stream) return;
    state->expired = true;
    state->stream->reset();
  });
}

}  // namespace netstack
