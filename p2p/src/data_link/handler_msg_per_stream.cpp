#include "p2p/src/data_link/handler_msg_per_stream.h"

#include <iterator>

#include <asio/bind_executor.hpp>

#include "runtime/log/logger.h"

namespace p2p::data_link {
namespace {

constexpr std::string_view TARGET = "p2p::data_link::handler_msg_per_stream";
// Stream tasks beyond the two channels' capacities.
constexpr size_t EXTRA_STREAMS = 30;

using Action = netstack::swarm::HandlerAction<HandlerReport>;

Action report(ReportKind kind) { return netstack::swarm::ToBehaviour<HandlerReport>{HandlerReport{kind, std::nullopt}}; }

}  // namespace

std::string_view describe(HandlerState state) {
  switch (state) {
    case HandlerState::Fresh: return "Fresh";
    case HandlerState::PermissionPending: return "PermissionPending";
    case HandlerState::Streaming: return "Streaming";
    case HandlerState::ProtocolRefused: return "ProtocolRefused";
    case HandlerState::SendClosed: return "SendClosed";
  }
  return "unknown";
}

std::string stats_line(LinkProtocol protocol, const HandlerCounters& c) {
  return "stats: protocol: " + std::string(describe(protocol)) + ", out(stream(ok: " + std::to_string(c.out_stream_ok) +
         ", err: " + std::to_string(c.out_stream_err) + "), items(tried: " + std::to_string(c.items_tried) +
         ", sent: " + std::to_string(c.items_sent) + ")), in(stream(ok: " + std::to_string(c.in_stream_ok) +
         ", err: " + std::to_string(c.in_stream_err) + "), items(recv: " + std::to_string(c.items_recv) +
         ")), stream timeouts: " + std::to_string(c.stream_timeouts);
}

DataLinkHandler::DataLinkHandler(const DataLinkConfig& config, netstack::ConnectionId connection,
                                 rt::broadcast::Sender<LinkFrame> incoming, rt::broadcast::Receiver<LinkFrame> outgoing,
                                 std::shared_ptr<std::atomic<uint64_t>> skipped_outgoing,
                                 std::chrono::steady_clock::duration stats_interval)
    : config_(config),
      connection_(connection),
      incoming_(std::move(incoming)),
      outgoing_(std::move(outgoing)),
      skipped_outgoing_(std::move(skipped_outgoing)),
      stats_interval_(stats_interval),
      stats_since_(std::chrono::steady_clock::now()),
      wait_for_permission_(config.wait_for_permission),
      mailbox_(std::make_shared<Mailbox>()) {
  if (auto id = protocol_id(config.protocol)) protocol_id_.emplace(*id);
  P2P_DEBUG(TARGET, "new handler", field("cid", connection_), field("protocol", describe(config_.protocol)),
            field("stream_timeout", config_.stream_timeout));
}

void DataLinkHandler::start(const netstack::swarm::HandlerContext& context) {
  context_ = context;
  mailbox_->wake = context.wake;
  gate_ = std::make_shared<AdmissionGate>(context.executor, !config_.wait_for_permission);
  const size_t capacity = config_.inbound_capacity + config_.outbound_capacity + EXTRA_STREAMS;
  stream_tasks_.emplace(context.executor, capacity, config_.stream_timeout);
  closing_streams_.emplace(context.executor, capacity, config_.stream_timeout);
}

std::vector<std::string> DataLinkHandler::inbound_protocols() const {
  if (!protocol_id_) return {};
  return {*protocol_id_};
}

void DataLinkHandler::on_inbound_stream(std::unique_ptr<netstack::swarm::NegotiatedStream> stream) {
  if (stream_tasks_->try_insert(read_frames(std::move(stream), incoming_, gate_, connection_))) return;
  ++counters_.in_stream_err;
  P2P_WARN(TARGET, "max inbound stream reached", field("cid", connection_));
  reports_.push_back(DataLinkError::max_substreams_reached(stream_tasks_->size()));
}

void DataLinkHandler::on_outbound_stream(std::unique_ptr<netstack::swarm::NegotiatedStream> stream, uint64_t) {
  std::vector<LinkFrame> batch(std::make_move_iterator(pending_frames_.begin()),
                               std::make_move_iterator(pending_frames_.end()));
  pending_frames_.clear();
  counters_.items_tried += static_cast<uint32_t>(batch.size());
  stream_requested_ = false;
  if (stream_tasks_->try_insert(write_frames(std::move(stream), std::move(batch)))) return;
  ++counters_.out_stream_err;
  P2P_WARN(TARGET, "max outbound stream reached", field("cid", connection_));
}

void DataLinkHandler::on_outbound_failure(netstack::swarm::StreamUpgradeError error, uint64_t) {
  // The request followed the frame that was appended last; its failure costs the oldest one.
  if (!pending_frames_.empty()) pending_frames_.pop_front();
  stream_requested_ = false;
  switch (error) {
    case netstack::swarm::StreamUpgradeError::Timeout: reports_.push_back(DataLinkError::outbound_timeout()); break;
    case netstack::swarm::StreamUpgradeError::NotSupported:
      reports_.push_back(DataLinkError::outbound_unsupported_protocol());
      break;
    case netstack::swarm::StreamUpgradeError::Io:
      reports_.push_back(DataLinkError::io(IoError{IoErrorKind::Stream, std::string(netstack::swarm::describe(error))}));
      break;
  }
}

void DataLinkHandler::on_behaviour_event(HandlerCommand command) {
  if (std::holds_alternative<AllowStream>(command)) {
    wait_for_permission_ = false;
    if (gate_) gate_->admit();
  } else if (gate_) {
    gate_->deny();
  }
}

std::optional<Action> DataLinkHandler::poll() {
  if (!context_) return std::nullopt;
  release_finished_streams();
  collect_one_stream();
  log_stats_when_due();
  std::optional<Action> action = take_report();
  if (!action) {
    switch (state_) {
      case HandlerState::Fresh:
      case HandlerState::PermissionPending:
        if (!wait_for_permission_) {
          state_ = HandlerState::Streaming;
          action = report(ReportKind::StreamAllowed);
        } else if (state_ == HandlerState::Fresh) {
          state_ = HandlerState::PermissionPending;
          action = report(ReportKind::WaitingPermissionToStream);
        }
        break;
      case HandlerState::Streaming: action = take_frame(); break;
      case HandlerState::ProtocolRefused:
      case HandlerState::SendClosed: break;
    }
  }
  watch_stream_tasks();
  return action;
}

void DataLinkHandler::release_finished_streams() {
  while (closing_streams_->try_next()) {
  }
}

void DataLinkHandler::collect_one_stream() {
  auto outcome = stream_tasks_->try_next();
  if (!outcome) return;
  if (!*outcome) {
    if (outcome->error().kind == rt::TaskErrorKind::TimedOut) {
      ++counters_.stream_timeouts;
      P2P_TRACE(TARGET, "stream timeout", field("cid", connection_), field("protocol", describe(config_.protocol)));
    } else {
      // The stream coroutines turn their own failures into outcomes; this is a fault outside them.
      ++counters_.in_stream_err;
      reports_.push_back(DataLinkError::other(rt::Error("stream task failed", rt::Error(rt::describe(outcome->error())))));
    }
    return;
  }
  StreamOutcome& finished = **outcome;
  const bool inbound = finished.direction == Direction::Inbound;
  if (!finished.frames) {
    ++(inbound ? counters_.in_stream_err : counters_.out_stream_err);
    reports_.push_back(std::move(finished.frames.error()));
    return;
  }
  if (inbound) {
    ++counters_.in_stream_ok;
    counters_.items_recv += *finished.frames;
    return;
  }
  ++counters_.out_stream_ok;
  counters_.items_sent += *finished.frames;
  // Without room the stream is released at once, which resets it.
  if (finished.finished_stream) (void)closing_streams_->try_insert(await_peer_end(std::move(finished.finished_stream)));
}

void DataLinkHandler::log_stats_when_due() {
  const auto now = std::chrono::steady_clock::now();
  if (now - stats_since_ <= stats_interval_) return;
  stats_since_ = now;
  P2P_INFO(TARGET, stats_line(config_.protocol, counters_));
  counters_ = HandlerCounters{};
}

std::optional<Action> DataLinkHandler::take_report() {
  if (reports_.empty()) return std::nullopt;
  DataLinkError error = std::move(reports_.front());
  reports_.pop_front();
  if (error.kind() == DataLinkError::Kind::OutboundUnsupportedProtocol) {
    P2P_DEBUG(TARGET, "other end does not support our protocol", field("cid", connection_),
              field("protocol", describe(config_.protocol)));
    state_ = HandlerState::ProtocolRefused;
    return report(ReportKind::NoMatchingProtocol);
  }
  return netstack::swarm::ToBehaviour<HandlerReport>{HandlerReport{ReportKind::Error, std::move(error)}};
}

std::optional<Action> DataLinkHandler::take_frame() {
  auto frame = next_outgoing();
  if (!frame) return std::nullopt;
  taken_any_ = true;
  pending_frames_.push_back(std::move(*frame));
  // One frame per step; the next step takes the next one.
  context_->wake();
  if (stream_requested_) return std::nullopt;
  if (!protocol_id_) {
    // No protocol to propose: the request cannot be negotiated.
    on_outbound_failure(netstack::swarm::StreamUpgradeError::NotSupported, 0);
    return std::nullopt;
  }
  stream_requested_ = true;
  return netstack::swarm::OutboundRequest{*protocol_id_, netstack::swarm::DEFAULT_NEGOTIATION_TIMEOUT, 0};
}

void DataLinkHandler::count_skipped(uint64_t frames) {
  // Before its first frame the handler catches up with the channel's history from before this
  // connection (its end starts where the module's never-read end stands): nothing meant for it is lost.
  if (taken_any_) skipped_outgoing_->fetch_add(frames, std::memory_order_relaxed);
}

std::optional<LinkFrame> DataLinkHandler::next_outgoing() {
  for (;;) {
    std::optional<rt::broadcast::WaitOutcome<LinkFrame>> outcome = std::move(mailbox_->arrived);
    mailbox_->arrived.reset();
    if (!outcome) {
      if (mailbox_->receiving) return std::nullopt;
      auto received = outgoing_.try_recv();
      if (received) return std::move(*received);
      switch (received.error().kind) {
        case rt::broadcast::RecvErrorKind::Overflowed:
          count_skipped(received.error().missed);
          continue;
        case rt::broadcast::RecvErrorKind::Closed: state_ = HandlerState::SendClosed; return std::nullopt;
        case rt::broadcast::RecvErrorKind::Empty: break;
      }
      mailbox_->receiving = true;
      auto arrived_handler = [mailbox = mailbox_, life = liveness_.token()](auto arrived) {
        mailbox->receiving = false;
        if (!life.alive() || arrived.kind == rt::broadcast::WaitKind::Cancelled) return;
        mailbox->arrived = std::move(arrived);
        mailbox->wake();
      };
      outgoing_.async_recv(asio::bind_executor(context_->executor, std::move(arrived_handler)));
      return std::nullopt;
    }
    switch (outcome->kind) {
      case rt::broadcast::WaitKind::Item: return std::move(*outcome->item);
      case rt::broadcast::WaitKind::Overflowed:
        count_skipped(outcome->missed);
        continue;
      case rt::broadcast::WaitKind::Closed: state_ = HandlerState::SendClosed; return std::nullopt;
      case rt::broadcast::WaitKind::TimedOut:
      case rt::broadcast::WaitKind::Cancelled: return std::nullopt;
    }
  }
}

void DataLinkHandler::watch_stream_tasks() {
  if (mailbox_->watching || stream_tasks_->empty()) return;
  mailbox_->watching = true;
  auto ready = [mailbox = mailbox_, life = liveness_.token()] {
    mailbox->watching = false;
    if (life.alive()) mailbox->wake();
  };
  stream_tasks_->async_wait_ready(asio::bind_executor(context_->executor, std::move(ready)));
}

}  // namespace p2p::data_link
