#pragma once
// A stream that first returns bytes already read from it (those that arrived with the negotiation).
#include <memory>

#include "netstack/core/stream.h"

namespace netstack::multistream {

// Runs on the stream's worker thread only.
class PrefixedStream final : public Stream {
 public:
  PrefixedStream(std::unique_ptr<Stream> inner, rt::Bytes prefix)
      : inner_(std::move(inner)), prefix_(std::move(prefix)) {}

  StreamId id() const override { return inner_->id(); }
  asio::awaitable<rt::Expected<rt::Bytes, StreamError>> read_some() override;
  asio::awaitable<rt::Expected<void, StreamError>> write(rt::Bytes data) override { return inner_->write(std::move(data)); }
  void close_write() override { inner_->close_write(); }
  void send_after_earlier_streams() override { inner_->send_after_earlier_streams(); }
  void reset() override {
    prefix_ = {};
    inner_->reset();
  }

 private:
  std::unique_ptr<Stream> inner_;
  rt::Bytes prefix_;
};

}  // namespace netstack::multistream
