/*
 * Connects two stream ends through one shared PipeState. A write queues chunks in the direction
 * towards the other side and wakes its reader; a read takes one chunk and wakes the other side's
 * writer, which may be waiting for room. Nothing is locked, so both ends must run on the same
 * thread. After each wait, read and write start their checks again, because a wake-up may mean
 * data, room, FIN, reset or a closed connection.
 */
#include "netstack/core/testing/memory_stream.h"

#include <algorithm>
#include <deque>

#include "runtime/wake_event.h"

namespace netstack::testing {

// Shared by both ends; direction d carries bytes towards side d.
struct PipeState {
  explicit PipeState(asio::any_io_executor executor, size_t capacity)
      : capacity(capacity),
        readable{rt::WakeEvent(executor), rt::WakeEvent(executor)},
        writable{rt::WakeEvent(executor), rt::WakeEvent(executor)} {}

  struct Direction {
    std::deque<rt::Bytes> chunks;
    // Total size of the queued chunks; it must change together with them, because write works out
    // its free room from it.
    size_t buffered = 0;
    bool fin = false;
    bool stopped = false;  // the reader let go after ending its own side: writes fail, as after STOP_SENDING
  };
  size_t capacity;
  Direction towards[2];
  bool reset = false;
  bool connection_closed = false;
  rt::WakeEvent readable[2];
  rt::WakeEvent writable[2];

  void wake_all() {
    for (auto& event : readable) event.notify();
    for (auto& event : writable) event.notify();
  }
};

MemoryStream::MemoryStream(std::shared_ptr<PipeState> state, int side, StreamId id)
    : state_(std::move(state)), side_(side), id_(id) {}

// Like a QUIC stream: letting go after our FIN only stops our reading; the bytes we sent still arrive.
MemoryStream::~MemoryStream() {
  // Dropped before FIN, this end resets both directions, so the peer sees an error and not a clean
  // end.
  if (!write_closed_) {
    reset();
  } else if (!read_ended_) {
    auto& in = state_->towards[side_];
    in.stopped = true;
    in.chunks.clear();
    in.buffered = 0;
    // Wakes a peer writer waiting on a full buffer, so that it sees `stopped` and fails with
    // Reset.
    state_->writable[1 - side_].notify();
  }
}

asio::awaitable<rt::Expected<rt::Bytes, StreamError>> MemoryStream::read_some() {
  auto& in = state_->towards[side_];
  for (;;) {
    // The order of checks matters: a reset discards what is still queued, while FIN and a closed
    // connection are reported only once the queue is drained.
    if (state_->reset) co_return rt::unexpected(StreamError::Reset);
    if (!in.chunks.empty()) {
      rt::Bytes chunk = std::move(in.chunks.front());
      in.chunks.pop_front();
      in.buffered -= chunk.size();
      state_->writable[1 - side_].notify();
      co_return chunk;
    }
    if (in.fin) {
      read_ended_ = true;
      co_return rt::Bytes{};
    }
    if (state_->connection_closed) co_return rt::unexpected(StreamError::ConnectionClosed);
    co_await state_->readable[side_].wait();
  }
}

asio::awaitable<rt::Expected<void, StreamError>> MemoryStream::write(rt::Bytes data) {
  auto& out = state_->towards[1 - side_];
  size_t offset = 0;
  // The `data.empty()` part lets an empty write in once, to report a dead stream. It then returns
  // without queueing a chunk, since a reader takes an empty result as the end.
  while (offset < data.size() || data.empty()) {
    if (state_->reset) co_return rt::unexpected(StreamError::Reset);
    if (state_->connection_closed) co_return rt::unexpected(StreamError::ConnectionClosed);
    if (write_closed_) co_return rt::unexpected(StreamError::WriteClosed);
    if (out.stopped) co_return rt::unexpected(StreamError::Reset);
    if (data.empty()) co_return rt::Expected<void, StreamError>{};
    // With capacity 4 and 3 bytes buffered, a 5-byte write queues 1 byte and then waits for the
    // reader.
    const size_t room = state_->capacity - std::min(state_->capacity, out.buffered);
    if (room == 0) {
      co_await state_->writable[side_].wait();
      continue;
    }
    const size_t take = std::min(room, data.size() - offset);
    out.chunks.push_back(data.slice(offset, take));
    out.buffered += take;
    offset += take;
    state_->readable[1 - side_].notify();
  }
  co_return rt::Expected<void, StreamError>{};
}

void MemoryStream::close_write() {
  if (write_closed_) return;
  write_closed_ = true;
  state_->towards[1 - side_].fin = true;
  state_->readable[1 - side_].notify();
}

void MemoryStream::reset() {
  // Set even if the peer reset first, so that the destructor has nothing left to do.
  write_closed_ = read_ended_ = true;
  if (state_->reset) return;
  state_->reset = true;
  state_->wake_all();
}

void MemoryStream::fail_connection(PipeState& state) {
  state.connection_closed = true;
  state.wake_all();
}

std::pair<std::unique_ptr<MemoryStream>, std::unique_ptr<MemoryStream>> make_stream_pair(
    asio::any_io_executor executor, size_t capacity, StreamId id, std::shared_ptr<PipeState>* state_out) {
  auto state = std::make_shared<PipeState>(executor, capacity);
  if (state_out) *state_out = state;
  return {std::make_unique<MemoryStream>(state, 0, id), std::make_unique<MemoryStream>(state, 1, id)};
}

}  // namespace netstack::testing
