#pragma once
// In-memory byte-stream pairs with the semantics of a QUIC bidirectional stream: FIN per direction,
// reset of both directions, and bounded buffering that makes a writer wait for the reader.
#include <cstddef>
#include <memory>
#include <utility>

#include <asio/any_io_executor.hpp>

#include "netstack/core/stream.h"

namespace netstack::testing {

struct PipeState;

// One end of an in-memory stream. Runs on its executor's thread only.
class MemoryStream final : public Stream {
 public:
  MemoryStream(std::shared_ptr<PipeState> state, int side, StreamId id);
  ~MemoryStream() override;

  StreamId id() const override { return id_; }
  asio::awaitable<rt::Expected<rt::Bytes, StreamError>> read_some() override;
  asio::awaitable<rt::Expected<void, StreamError>> write(rt::Bytes data) override;
  void close_write() override;
  // A pipe has one stream only: nothing to share it with.
  void send_after_earlier_streams() override {}
  void reset() override;

  // Ends both directions with ConnectionClosed, as when the connection under the stream goes away.
  static void fail_connection(PipeState& state);

 private:
  std::shared_ptr<PipeState> state_;
  int side_;
  StreamId id_;
  bool write_closed_ = false;
  bool read_ended_ = false;
};

// A connected pair of stream ends; each side buffers at most `capacity` unread bytes.
std::pair<std::unique_ptr<MemoryStream>, std::unique_ptr<MemoryStream>> make_stream_pair(
    asio::any_io_executor executor, size_t capacity = 64 * 1024, StreamId id = 0,
    std::shared_ptr<PipeState>* state_out = nullptr);

}  // namespace netstack::testing
