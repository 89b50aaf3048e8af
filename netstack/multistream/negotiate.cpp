#include "netstack/multistream/negotiate.h"

#include <algorithm>
#include <optional>

#include <asio/this_coro.hpp>

#include "netstack/core/stream_deadline.h"
#include "netstack/multistream/lazy_dialer.h"
#include "netstack/multistream/message.h"
#include "netstack/multistream/message_reader.h"
#include "netstack/multistream/prefixed_stream.h"
#include "runtime/bytes.h"
#include "runtime/duration.h"

namespace netstack::multistream {

std::string_view describe(NegotiationError error) {
  switch (error) {
    case NegotiationError::NotSupported: return "protocol not supported";
    case NegotiationError::Timeout: return "negotiation timed out";
    case NegotiationError::InvalidMessage: return "invalid multistream message";
    case NegotiationError::MessageTooLong: return "multistream message too long";
    case NegotiationError::StreamEnded: return "stream ended during negotiation";
    case NegotiationError::StreamFailed: return "stream failed during negotiation";
    case NegotiationError::TooManyProposals:
      static_assert(MAX_PROPOSALS == 16, "the text names the bound");
      return "more than 16 protocols proposed";
  }
  return "unknown negotiation error";
}

namespace {

// The header goes with the first proposal only. (A plain function: GCC 12 miscompiles
// initializer lists inside coroutines.)
rt::Bytes encode_proposal(std::string_view protocol, bool with_header) {
  std::vector<uint8_t> out;
  // The results are dropped, so a text over the limit would silently be left out. dialer_select
  // checks the length of each protocol before calling this.
  if (with_header) (void)encode_message(out, PROTOCOL_HEADER);
  (void)encode_message(out, protocol);
  return rt::Bytes::adopt(std::move(out));
}

// Call this last: it empties the reader and gives the stream away. If a dialer sent 16 data bytes
// right behind its proposal, they sit in the reader's buffer, and without the PrefixedStream the
// new owner would never see them.
Negotiated finish(std::unique_ptr<Stream> stream, std::string protocol, MessageReader& reader) {
  rt::Bytes rest = reader.take_rest();
  if (!rest.empty()) stream = std::make_unique<PrefixedStream>(std::move(stream), std::move(rest));
  return Negotiated{std::move(stream), std::move(protocol)};
}

NegotiationError failed(Stream& stream, const StreamDeadline& limit, NegotiationError error) {
  stream.reset();
  // A passed deadline shows up in the pending read or write as an ordinary stream failure, so the
  // deadline is asked for the real cause and overrides the error given.
  return limit.expired() ? NegotiationError::Timeout : error;
}

}  // namespace

// For two protocols of which the listener knows the second, it writes header and first proposal,
// reads the header and "na", writes the second proposal alone, then reads its echo.
asio::awaitable<rt::Expected<Negotiated, NegotiationError>> dialer_select(
    std::unique_ptr<Stream> stream, std::vector<std::string> protocols, rt::Duration time_limit) {
  const auto executor = co_await asio::this_coro::executor;
  StreamDeadline limit(executor, *stream, time_limit);
  MessageReader reader(*stream);
  bool header_seen = false;
  for (size_t i = 0; i < protocols.size(); ++i) {
    if (protocols[i].size() + 1 > MAX_MESSAGE_LENGTH) co_return rt::unexpected(failed(*stream, limit, NegotiationError::MessageTooLong));
    auto sent = co_await stream->write(encode_proposal(protocols[i], i == 0));
    if (!sent) co_return rt::unexpected(failed(*stream, limit, NegotiationError::StreamFailed));
    // The listener sends its header once, so it is read after the first proposal and skipped in
    // later rounds. Reading it again would take an answer for a header.
    if (!header_seen) {
      auto header = co_await reader.next();
      if (!header) co_return rt::unexpected(failed(*stream, limit, header.error()));
      if (*header != PROTOCOL_HEADER) co_return rt::unexpected(failed(*stream, limit, NegotiationError::InvalidMessage));
      header_seen = true;
    }
    auto answer = co_await reader.next();
    if (!answer) co_return rt::unexpected(failed(*stream, limit, answer.error()));
    // Acceptance is an exact echo of the proposal just sent; the name of another protocol in the
    // list is an invalid answer.
    if (*answer == protocols[i]) co_return finish(std::move(stream), std::move(protocols[i]), reader);
    if (*answer != NOT_AVAILABLE) co_return rt::unexpected(failed(*stream, limit, NegotiationError::InvalidMessage));
  }
  // Reached when every proposal was refused, and also for an empty `protocols`, where nothing was
  // written.
  co_return rt::unexpected(failed(*stream, limit, NegotiationError::NotSupported));
}

asio::awaitable<rt::Expected<std::unique_ptr<LazyDialerStream>, NegotiationError>> propose_lazily(
    std::unique_ptr<Stream> stream, std::string protocol) {
  if (protocol.size() + 1 > MAX_MESSAGE_LENGTH) {
    stream->reset();
    co_return rt::unexpected(NegotiationError::MessageTooLong);
  }
  auto sent = co_await stream->write(encode_proposal(protocol, true));
  if (!sent) {
    stream->reset();
    co_return rt::unexpected(NegotiationError::StreamFailed);
  }
  co_return std::make_unique<LazyDialerStream>(std::move(stream), std::move(protocol));
}

asio::awaitable<rt::Expected<Negotiated, NegotiationError>> listener_select(
    std::unique_ptr<Stream> stream, std::vector<std::string> protocols, rt::Duration time_limit) {
  const auto executor = co_await asio::this_coro::executor;
  StreamDeadline limit(executor, *stream, time_limit);
  MessageReader reader(*stream);
  auto header = co_await reader.next();
  if (!header) co_return rt::unexpected(failed(*stream, limit, header.error()));
  if (*header != PROTOCOL_HEADER) co_return rt::unexpected(failed(*stream, limit, NegotiationError::InvalidMessage));
  // Answers are collected while the dialer's messages are already buffered, so header and echo
  // usually leave in one write.
  std::vector<uint8_t> answers;
  (void)encode_message(answers, PROTOCOL_HEADER);
  for (size_t proposals = 0;;) {
    // Pending answers must leave before next() has to wait for the remote. A dialer that waits for
    // our header before it proposes would otherwise stall along with us until the deadline. A
    // partly received message does not hold the answers back.
    if (!answers.empty() && !reader.has_buffered_message()) {
      // The exchange leaves `answers` empty and ready for the next round.
      auto sent = co_await stream->write(rt::Bytes::adopt(std::exchange(answers, {})));
      if (!sent) co_return rt::unexpected(failed(*stream, limit, NegotiationError::StreamFailed));
    }
    auto proposal = co_await reader.next();
    if (!proposal) co_return rt::unexpected(failed(*stream, limit, proposal.error()));
    // Counted before the lookup, so the 16th proposal can still be accepted, while the 17th fails
    // even if we speak it.
    if (++proposals > MAX_PROPOSALS) co_return rt::unexpected(failed(*stream, limit, NegotiationError::TooManyProposals));
    if (std::find(protocols.begin(), protocols.end(), *proposal) != protocols.end()) {
      (void)encode_message(answers, *proposal);
      // Refusals still waiting in `answers` go out ahead of the echo in the same write, which
      // keeps the answers in the order of the proposals.
      auto sent = co_await stream->write(rt::Bytes::adopt(std::move(answers)));
      if (!sent) co_return rt::unexpected(failed(*stream, limit, NegotiationError::StreamFailed));
      co_return finish(std::move(stream), std::move(*proposal), reader);
    }
    (void)encode_message(answers, NOT_AVAILABLE);
  }
}

}  // namespace netstack::multistream
