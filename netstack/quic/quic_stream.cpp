#include "netstack/quic/quic_stream.h"

#include "netstack/quic/quic_connection.h"

namespace netstack::quic {

QuicStream::QuicStream(std::shared_ptr<QuicConnection> connection, std::shared_ptr<StreamState> state)
    : connection_(std::move(connection)), state_(std::move(state)) {}

// Holding connection_ as a shared_ptr keeps the connection alive for this last call.
QuicStream::~QuicStream() { connection_->stream_release(state_); }

StreamId QuicStream::id() const { return state_->id; }

asio::awaitable<rt::Expected<rt::Bytes, StreamError>> QuicStream::read_some() {
  return connection_->stream_read(state_);
}

asio::awaitable<rt::Expected<void, StreamError>> QuicStream::write(rt::Bytes data) {
  return connection_->stream_write(state_, std::move(data));
}

void QuicStream::close_write() { connection_->stream_close_write(state_); }

void QuicStream::send_after_earlier_streams() { connection_->stream_send_after_earlier(*state_); }

void QuicStream::reset() { connection_->stream_reset(state_); }

}  // namespace netstack::quic
