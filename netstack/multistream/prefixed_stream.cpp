/*
 * Reads give the whole stored prefix once, if not empty, then go to the inner stream.
 */
#include "netstack/multistream/prefixed_stream.h"

namespace netstack::multistream {

asio::awaitable<rt::Expected<rt::Bytes, StreamError>> PrefixedStream::read_some() {
  if (!prefix_.empty()) co_return std::exchange(prefix_, rt::Bytes{});
  co_return co_await inner_->read_some();
}

}  // namespace netstack::multistream
