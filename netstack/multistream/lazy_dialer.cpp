#include "netstack/multistream/lazy_dialer.h"

#include <utility>

#include "netstack/multistream/message.h"
#include "netstack/multistream/prefixed_stream.h"

namespace netstack::multistream {
namespace {

// One message of the listener's answer: `expected`, or "na" in place of our protocol.
rt::Expected<void, NegotiationError> check(const rt::Expected<std::string, NegotiationError>& message,
                                           std::string_view expected, bool is_protocol) {
  if (!message) return rt::unexpected(message.error());
  if (*message == expected) return {};
  if (is_protocol && *message == NOT_AVAILABLE) return rt::unexpected(NegotiationError::NotSupported);
  return rt::unexpected(NegotiationError::InvalidMessage);
}

}  // namespace

LazyDialerStream::LazyDialerStream(std::unique_ptr<Stream> inner, std::string protocol)
    : inner_(std::move(inner)), protocol_(std::move(protocol)), reader_(*inner_) {}

asio::awaitable<rt::Expected<void, NegotiationError>> LazyDialerStream::confirmed() {
  if (!answer_) {
    auto header = co_await reader_.next();
    rt::Expected<void, NegotiationError> answer = check(header, PROTOCOL_HEADER, false);
    if (answer) {
      auto echo = co_await reader_.next();
      answer = check(echo, protocol_, true);
    }
    if (!answer) {
      inner_->reset();
    } else if (rt::Bytes rest = reader_.take_rest(); !rest.empty()) {
      // The reader is done with the stream it reads, which lives on inside the prefixed one.
      inner_ = std::make_unique<PrefixedStream>(std::move(inner_), std::move(rest));
    }
    answer_ = answer;
  }
  co_return *answer_;
}

asio::awaitable<rt::Expected<rt::Bytes, StreamError>> LazyDialerStream::read_some() {
  auto answer = co_await confirmed();
  if (!answer) co_return rt::unexpected(StreamError::Reset);
  co_return co_await inner_->read_some();
}

}  // namespace netstack::multistream
