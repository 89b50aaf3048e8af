#pragma once
// A bidirectional QUIC stream of a QuicConnection.
#include <memory>

#include "netstack/core/stream.h"

namespace netstack::quic {

class QuicConnection;
struct StreamState;

// Runs on the transport's worker thread only; destroying an open stream resets it.
class QuicStream : public Stream {
 public:
  QuicStream(std::shared_ptr<QuicConnection> connection, std::shared_ptr<StreamState> state);
  ~QuicStream() override;

  StreamId id() const override;
  asio::awaitable<rt::Expected<rt::Bytes, StreamError>> read_some() override;
  asio::awaitable<rt::Expected<void, StreamError>> write(rt::Bytes data) override;
  void close_write() override;
  void send_after_earlier_streams() override;
  void reset() override;

 private:
  std::shared_ptr<QuicConnection> connection_;
  std::shared_ptr<StreamState> state_;
};

}  // namespace netstack::quic
