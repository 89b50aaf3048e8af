#include "p2p/src/data_link/stream_io.h"

#include <chrono>
#include <exception>
#include <string>

#include <asio/use_awaitable.hpp>

#include "netstack/multistream/negotiate.h"
#include "p2p/src/data_link/send_policy.h"
#include "runtime/log/logger.h"

namespace p2p::data_link {
namespace {

constexpr std::string_view TARGET = "p2p::data_link::handler_msg_per_stream";

StreamOutcome failed(Direction direction, std::string what, const FrameCodecError& cause) {
  return StreamOutcome{direction, rt::unexpected(DataLinkError::other(rt::Error(std::move(what), rt::Error(describe(cause))))),
                       nullptr};
}

// Wraps a stream error as a codec error, so that failed() takes read, write and decoding failures
// alike.
FrameCodecError stream_failure(netstack::StreamError error) {
  return FrameCodecError::io(IoError{IoErrorKind::Stream, std::string(netstack::describe(error))});
}

// Publishes one decoded frame in its turn of `order`; a closed channel drops it with a warning and
// reading goes on. The usual case completes at once; a full channel or an older stream's frames make
// the reader wait a little (see PublishOrder), and a channel without an active receiver (or full,
// outside overflow mode) until that changes.
asio::awaitable<void> publish(PublishOrder::Reader& order, rt::broadcast::Sender<LinkFrame>& incoming, LinkFrame frame,
                              uint64_t connection) {
  using rt::broadcast::PublishFailure;
  rt::broadcast::PublishResult<LinkFrame> published =
      order.take_turn() ? incoming.try_publish_into_room(std::move(frame))
                        : rt::unexpected(rt::broadcast::PublishError<LinkFrame>{PublishFailure::Full, std::move(frame)});
  if (!published && published.error().kind == PublishFailure::Full) {
    co_await order.wait_turn(incoming);
    published = incoming.try_publish(std::move(published.error().item));
  }
  const bool must_wait = !published && (published.error().kind == PublishFailure::Inactive ||
                                        published.error().kind == PublishFailure::Full);
  if (must_wait) {
    published = co_await incoming.async_publish(std::move(published.error().item), asio::use_awaitable);
  }
  if (!published && published.error().kind == PublishFailure::Closed) {
    P2P_WARN(TARGET, "inbound data sender overflow", field("cid", connection));
  }
}

}  // namespace

asio::awaitable<bool> AdmissionGate::wait_admitted() {
  // Denials are compared with the count at entry, so earlier ones do not matter: a reader entering
  // at 2 gives up when it sees 3, while one entering at 3 keeps waiting.
  const uint64_t denials = denials_;
  while (!admitted_) {
    if (denials_ != denials) co_return false;
    // A wake only says that something changed, so the loop tests both conditions again.
    co_await changed_.wait();
  }
  co_return true;
}

asio::awaitable<StreamOutcome> read_frames(std::unique_ptr<netstack::swarm::NegotiatedStream> stream,
                                           rt::broadcast::Sender<LinkFrame> incoming,
                                           std::shared_ptr<AdmissionGate> gate, PublishOrder::Reader order,
                                           std::shared_ptr<const FrameOrigin> origin,
                                           std::shared_ptr<peer_stats::LinkTraffic> traffic,
                                           std::shared_ptr<AssemblyBudget> budget) {
  constexpr auto INBOUND = Direction::Inbound;
  const auto reset_by_budget = [] {
    return StreamOutcome{INBOUND,
                         rt::unexpected(DataLinkError::other(rt::Error("inbound stream reset: frame assembly budget exceeded"))),
                         nullptr};
  };
  try {
    if (!co_await gate->wait_admitted()) {
      co_return StreamOutcome{
          INBOUND, rt::unexpected(DataLinkError::other(rt::Error("inbound stream dropped: connection not admitted"))),
          nullptr};
    }
    FrameCodec codec;
    FrameAssembly assembly(std::move(budget), origin->connection_id, *stream);
    rt::BytesMut& buffer = assembly.buffer();
    uint32_t count = 0;
    // The budget may reset this stream whenever it counts, here or in another reader, so its verdict is
    // checked after every count and every wait.
    for (bool at_end = false; !at_end;) {
      if (assembly.reset_by_budget()) co_return reset_by_budget();
      auto chunk = co_await stream->read_some();
      if (assembly.reset_by_budget()) co_return reset_by_budget();
      if (!chunk) co_return failed(INBOUND, "inbound stream failed", stream_failure(chunk.error()));
      at_end = chunk->empty();
      buffer.append(chunk->span());
      assembly.count_held();
      // Every whole frame buffered now; at the end of the stream a partial one is an error.
      while (!assembly.reset_by_budget()) {
        auto decoded = at_end ? codec.decode_at_end(buffer) : codec.decode(buffer);
        if (!decoded) co_return failed(INBOUND, "inbound stream failed", decoded.error());
        if (!*decoded) break;
        ++count;
        traffic->count_received((*decoded)->payload.size());
        (*decoded)->origin = origin;
        co_await publish(order, incoming, std::move(**decoded), origin->connection_id);
      }
      order.release();
      // The decoder may have reserved room for the rest of a body.
      assembly.count_held();
    }
    if (assembly.reset_by_budget()) co_return reset_by_budget();
    // Our side ends cleanly too, rather than by the reset that dropping an open stream sends.
    stream->close_write();
    co_return StreamOutcome{INBOUND, count, nullptr};
  } catch (const std::exception& error) {
    co_return StreamOutcome{INBOUND, rt::unexpected(DataLinkError::other(rt::Error("inbound stream failed", rt::Error(error.what())))),
                            nullptr};
  }
}

uint64_t link_rate(const std::shared_ptr<const netstack::CongestionGauge>& congestion) {
  return congestion ? congestion->read().delivery_rate_bytes_per_second : 0;
}

asio::awaitable<StreamOutcome> write_frames(std::unique_ptr<netstack::swarm::NegotiatedStream> stream,
                                            std::vector<LinkFrame> batch, OutboundTicket ticket,
                                            OutboundTicket writing,
                                            std::shared_ptr<OutgoingCounters> counters,
                                            std::shared_ptr<peer_stats::LinkTraffic> traffic,
                                            std::shared_ptr<const netstack::CongestionGauge> congestion) {
  constexpr auto OUTBOUND = Direction::Outbound;
  try {
    std::optional<OutboundTicket> still_writing(std::move(writing));
    const std::vector<size_t> newer_bytes = live_bytes_behind(batch);
    // The headers share one small block; each payload goes out as the publisher's own bytes.
    rt::BytesMut headers(batch.size() * ENCODED_HEADER_LENGTH);
    // Counted once the peer has accepted the protocol: an optimistic stream's frames may still be refused.
    std::vector<const LinkFrame*> sent;
    for (size_t i = 0; i < batch.size(); ++i) {
      const LinkFrame& frame = batch[i];
      const auto now = std::chrono::steady_clock::now();
      if (too_old(frame, now) || superseded(frame, newer_bytes[i], now, link_rate(congestion))) {
        count_dropped(*counters, *traffic, 1);
        continue;
      }
      if (auto encoded = FrameCodec::encode_header(frame, headers); !encoded) {
        co_return failed(OUTBOUND, "outbound stream failed", encoded.error());
      }
      auto written = co_await stream->write(headers.split_to(headers.size()));
      if (written && !frame.payload.empty()) written = co_await stream->write(frame.payload);
      if (!written) co_return failed(OUTBOUND, "outbound stream failed", stream_failure(written.error()));
      sent.push_back(&frame);
    }
    still_writing.reset();
    // Our side ends with the data, so that a reader that has the whole stream can answer and end its
    // side in one packet. The frames count as sent once the answer has accepted the stream.
    stream->close_write();
    auto accepted = co_await stream->protocol_confirmed();
    if (!accepted) {
      count_dropped(*counters, *traffic, sent.size());
      if (accepted.error() == netstack::multistream::NegotiationError::NotSupported) {
        co_return StreamOutcome{OUTBOUND, rt::unexpected(DataLinkError::outbound_unsupported_protocol()), nullptr};
      }
      co_return StreamOutcome{OUTBOUND,
                              rt::unexpected(DataLinkError::other(rt::Error(
                                  "outbound stream failed", rt::Error(std::string(netstack::multistream::describe(accepted.error())))))),
                              nullptr};
    }
    for (const LinkFrame* frame : sent) {
      if (frame->kind != FrameKind::VideoMetaFrame) counters->written.fetch_add(1, std::memory_order_relaxed);
      traffic->count_sent(frame->payload.size());
    }
    co_return StreamOutcome{OUTBOUND, static_cast<uint32_t>(sent.size()), std::move(stream), std::move(ticket)};
  } catch (const std::exception& error) {
    co_return StreamOutcome{OUTBOUND,
                            rt::unexpected(DataLinkError::other(rt::Error("outbound stream failed", rt::Error(error.what())))),
                            nullptr};
  }
}

asio::awaitable<bool> await_peer_end(std::unique_ptr<netstack::swarm::NegotiatedStream> stream,
                                     [[maybe_unused]] OutboundTicket ticket) {
  // Whatever the peer sends here is discarded; an error or an empty chunk ends the wait, and the
  // stream and ticket are then released.
  for (;;) {
    auto chunk = co_await stream->read_some();
    if (!chunk || chunk->empty()) co_return true;
  }
}

}  // namespace p2p::data_link
