#pragma once
// A dialer's stream that proposed one protocol and carries data without waiting for the listener's
// answer (multistream-select 1.0 as rust-libp2p's "V1Lazy" speaks it): the answer is checked when the
// stream is first read.
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "netstack/core/stream.h"
#include "netstack/multistream/message_reader.h"
#include "netstack/multistream/negotiate.h"
#include "runtime/expected.h"

namespace netstack::multistream {

// Made by propose_lazily. Runs on the stream's worker thread only. Until the listener's answer is
// read, nothing says the listener takes the data written: a listener that refuses reads the data as
// more proposals and fails the stream.
class LazyDialerStream final : public Stream {
 public:
  LazyDialerStream(std::unique_ptr<Stream> inner, std::string protocol);

  // Waits for the listener's header and its echo of our protocol (at once when already read).
  // NotSupported for "na"; on any failure the stream is reset. As long as any read, the caller bounds
  // the wait.
  asio::awaitable<rt::Expected<void, NegotiationError>> confirmed();

  StreamId id() const override { return inner_->id(); }
  // The answer first (see confirmed; a failure reads as Reset), then the listener's data.
  asio::awaitable<rt::Expected<rt::Bytes, StreamError>> read_some() override;
  asio::awaitable<rt::Expected<void, StreamError>> write(rt::Bytes data) override { return inner_->write(std::move(data)); }
  void close_write() override { inner_->close_write(); }
  void send_after_earlier_streams() override { inner_->send_after_earlier_streams(); }
  void reset() override { inner_->reset(); }

 private:
  std::unique_ptr<Stream> inner_;  // once confirmed, with what followed the answer in front
  std::string protocol_;
  MessageReader reader_;  // reads the stream inner_ first held
  std::optional<rt::Expected<void, NegotiationError>> answer_;
};

}  // namespace netstack::multistream
