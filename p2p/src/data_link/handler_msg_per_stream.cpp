#include "p2p/src/data_link/handler_msg_per_stream.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include <asio/bind_executor.hpp>

#include "runtime/log/logger.h"
#include "runtime/overloaded.h"

namespace p2p::data_link {
namespace {

constexpr std::string_view TARGET = "p2p::data_link::handler_msg_per_stream";
// Stream tasks beyond the two channels' capacities.
constexpr size_t EXTRA_STREAMS = 30;

using Action = netstack::swarm::HandlerAction<HandlerReport>;

size_t not_live(const std::deque<LinkFrame>& frames) {
  return static_cast<size_t>(std::count_if(frames.begin(), frames.end(), [](const LinkFrame& frame) { return !is_live(frame); }));
}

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
                                 std::shared_ptr<OutgoingCounters> outgoing_counters,
                                 peer_stats::ConnectionRecord statistics,
                                 std::shared_ptr<AssemblyBudget> assembly_budget,
                                 std::chrono::steady_clock::duration stats_interval)
    : config_(config),
      connection_(connection),
      incoming_(std::move(incoming)),
      outgoing_(std::move(outgoing)),
      outgoing_counters_(std::move(outgoing_counters)),
      statistics_(std::move(statistics)),
      assembly_budget_(std::move(assembly_budget)),
      stats_interval_(stats_interval),
      stats_since_(std::chrono::steady_clock::now()) {
  // Stays empty for NoConnection and DataAndVideo. Such a handler offers no inbound protocol, and
  // its first stream request fails as unsupported.
  if (auto id = protocol_id(config.protocol)) protocol_id_.emplace(*id);
  P2P_DEBUG(TARGET, "new handler", field("cid", connection_), field("protocol", describe(config_.protocol)),
            field("stream_timeout", config_.stream_timeout));
}

void DataLinkHandler::start(const netstack::swarm::HandlerContext& context) {
  context_ = context;
  statistics_.show_congestion(context.congestion);
  origin_ = std::make_shared<const FrameOrigin>(FrameOrigin{context.peer, context.connection});
  gate_ = std::make_shared<AdmissionGate>(context.executor, !config_.wait_for_permission);
  publish_order_ = std::make_shared<PublishOrder>(context.executor);
  const size_t capacity = config_.inbound_capacity + config_.outbound_capacity + EXTRA_STREAMS;
  stream_tasks_.emplace(context.executor, capacity, config_.stream_timeout);
  stream_tasks_watch_.emplace(context.executor, context.wake);
  closing_streams_.emplace(context.executor, capacity, config_.stream_timeout);
}

HandlerState DataLinkHandler::state() const {
  return std::visit(rt::Overloaded{[](const Fresh&) { return HandlerState::Fresh; },
                                   [](const PermissionPending&) { return HandlerState::PermissionPending; },
                                   [](const Streaming&) { return HandlerState::Streaming; },
                                   [](const ProtocolRefused&) { return HandlerState::ProtocolRefused; },
                                   [](const SendClosed&) { return HandlerState::SendClosed; }},
                    state_);
}

size_t DataLinkHandler::pending_frames() const {
  const Batch* waiting = batch();
  return waiting ? waiting->frames.size() : 0;
}

// Covers each state that has a member called batch and gives null for the others, so a new state
// that carries waiting frames joins in by using that name.
const DataLinkHandler::Batch* DataLinkHandler::batch() const {
  return std::visit(
      [](const auto& state) -> const Batch* {
        if constexpr (requires { state.batch; }) {
          return &state.batch;
        } else {
          return nullptr;
        }
      },
      state_);
}

DataLinkHandler::Batch* DataLinkHandler::batch() {
  // Casting const away is allowed here because this overload is only called on a handler that is
  // not const.
  return const_cast<Batch*>(std::as_const(*this).batch());
}

std::vector<std::string> DataLinkHandler::inbound_protocols() const {
  if (!protocol_id_) return {};
  return {*protocol_id_};
}

void DataLinkHandler::on_inbound_stream(std::unique_ptr<netstack::swarm::NegotiatedStream> stream) {
  PublishOrder::Reader order(publish_order_, stream->id());
  if (stream_tasks_->try_insert(read_frames(std::move(stream), incoming_, gate_, std::move(order), origin_,
                                            statistics_.traffic(), assembly_budget_)))
    return;
  ++counters_.in_stream_err;
  P2P_WARN(TARGET, "max inbound stream reached", field("cid", connection_));
  reports_.push_back(DataLinkError::max_substreams_reached(stream_tasks_->size()));
}

void DataLinkHandler::on_outbound_stream(std::unique_ptr<netstack::swarm::NegotiatedStream> stream, uint64_t) {
  // Requests are optimistic only once one was negotiated, so this one was or followed one that was.
  protocol_accepted_ = true;
  std::vector<LinkFrame> frames;
  if (Batch* waiting = batch()) {
    frames.assign(std::make_move_iterator(waiting->frames.begin()), std::make_move_iterator(waiting->frames.end()));
    waiting->frames.clear();
    waiting->stream_requested = false;
  }
  counters_.items_tried += static_cast<uint32_t>(frames.size());
  OutboundTicket ticket(outbound_open_, context_->wake);
  OutboundTicket writing(writing_, context_->wake);
  if (stream_tasks_->try_insert(write_frames(std::move(stream), std::move(frames), std::move(ticket), std::move(writing),
                                             outgoing_counters_, statistics_.traffic(), context_->congestion)))
    return;
  ++counters_.out_stream_err;
  P2P_WARN(TARGET, "max outbound stream reached", field("cid", connection_));
}

void DataLinkHandler::on_outbound_failure(netstack::swarm::StreamUpgradeError error, uint64_t) {
  // The request followed the frame that was appended last; its failure costs the oldest one.
  if (Batch* waiting = batch()) {
    // With frames 4, 5 and 6 waiting, 4 is given up, and 5 and 6 stay for the next request.
    if (!waiting->frames.empty()) waiting->frames.pop_front();
    waiting->stream_requested = false;
  }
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
  if (!gate_) return;
  std::visit(rt::Overloaded{[&](AllowStream allow) {
                              // An admission without send opens the connection for receiving only;
                              // StartSending can turn sending on later.
                              sends_ = allow.send;
                              gate_->admit();
                            },
                            [&](DenyStream) { gate_->deny(); },
                            [&](StartSending) {
                              // A repeated command must not replace the receiver again, or frames
                              // not yet taken from it would be passed over.
                              if (sends_) return;
                              sends_ = true;
                              // What this connection did not send meanwhile went out on the other one.
                              outgoing_ = outgoing_.new_receiver();
                              context_->wake();
                            },
                            [&](Drain) {
                              // Only sets the flag. poll then sends off a waiting batch and
                              // reports Drained once nothing is left.
                              draining_ = true;
                              context_->wake();
                            }},
             command);
}

std::optional<Action> DataLinkHandler::poll() {
  if (!context_) return std::nullopt;
  // Comes before collecting, because a stream collected next may need a place among the closing
  // ones.
  release_finished_streams();
  collect_one_stream();
  log_stats_when_due();
  // Queued reports go first; taking frames and changing the admission state wait for a poll that
  // has no report to deliver.
  std::optional<Action> action = take_report();
  if (!action) {
    const bool fresh = std::holds_alternative<Fresh>(state_);
    if (fresh || std::holds_alternative<PermissionPending>(state_)) {
      // A gate that is already open takes a Fresh handler straight to Streaming, without a waiting
      // report. Otherwise that report is made once, on leaving Fresh.
      if (gate_->admitted()) {
        state_ = Streaming{};
        action = report(ReportKind::StreamAllowed);
      } else if (fresh) {
        state_ = PermissionPending{};
        action = report(ReportKind::WaitingPermissionToStream);
      }
    } else if (auto* streaming = std::get_if<Streaming>(&state_); streaming && sends_) {
      // take_frame may replace state_ with SendClosed, which destroys the object this pointer
      // refers to. It therefore has to be looked up again before it is used.
      action = take_frame(*streaming);
      // A failed request leaves its batch for the next frame's request; a stopping node sends it now,
      // and a batch held back goes once the link takes it.
      streaming = std::get_if<Streaming>(&state_);
      if (!action && streaming && (draining_ || streaming->batch.held_back)) action = send_waiting(streaming->batch);
    }
  }
  // Considered only when nothing else is to be returned, and reported once at most.
  if (!action && draining_ && !drained_reported_ && drained()) {
    drained_reported_ = true;
    action = report(ReportKind::Drained);
  }
  // Armed last, after the task set has been polled and possibly changed, so that it covers the
  // tasks as they now stand.
  stream_tasks_watch_->arm(*stream_tasks_);
  return action;
}

void DataLinkHandler::release_finished_streams() {
  // The results do not matter; taking a finished task out frees its place for another closing
  // stream.
  while (closing_streams_->try_next()) {
  }
}

void DataLinkHandler::collect_one_stream() {
  // The result has three layers: no value when no task has finished, an error when the task itself
  // failed or timed out, and otherwise an outcome whose frames field may hold the stream's own
  // error.
  auto outcome = stream_tasks_->try_next();
  if (!outcome) return;
  if (!*outcome) {
    // A timeout is counted without a direction, since no outcome exists to name one, and it is not
    // reported as an error.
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
  // A written stream is not let go here but moved to closing_streams_ along with its ticket, so
  // that it can still count as open, and delay Drained, until the peer ends it.
  ++counters_.out_stream_ok;
  counters_.items_sent += *finished.frames;
  // Without room the stream is released at once, which resets it.
  if (finished.finished_stream && finished.ticket) {
    (void)closing_streams_->try_insert(
        await_peer_end(std::move(finished.finished_stream), std::move(*finished.ticket)));
  }
}

void DataLinkHandler::log_stats_when_due() {
  const auto now = std::chrono::steady_clock::now();
  // Checked only when poll runs, so the interval is a minimum and an idle connection may log
  // later.
  if (now - stats_since_ <= stats_interval_) return;
  stats_since_ = now;
  P2P_INFO(TARGET, stats_line(config_.protocol, counters_));
  // Starting again from zero makes each line cover just the time since the one before.
  counters_ = HandlerCounters{};
}

std::optional<Action> DataLinkHandler::take_report() {
  if (reports_.empty()) return std::nullopt;
  DataLinkError error = std::move(reports_.front());
  reports_.pop_front();
  // Missing support is no Error report: it ends sending, because poll takes frames only in
  // Streaming. Inbound streams are not affected.
  if (error.kind() == DataLinkError::Kind::OutboundUnsupportedProtocol) {
    P2P_DEBUG(TARGET, "other end does not support our protocol", field("cid", connection_),
              field("protocol", describe(config_.protocol)));
    Batch* waiting = batch();
    // The new state is built before the assignment destroys the old one, which is where waiting
    // points.
    state_ = ProtocolRefused{waiting ? std::move(*waiting) : Batch{}};
    return report(ReportKind::NoMatchingProtocol);
  }
  return netstack::swarm::ToBehaviour<HandlerReport>{HandlerReport{ReportKind::Error, std::move(error)}};
}

std::optional<Action> DataLinkHandler::take_frame(Streaming& streaming) {
  // Frames that nothing may drop wait in the channel once the batch holds as many as it does, where
  // the newest overwrite the oldest. Live frames held back are bounded by their age instead.
  if (streaming.batch.held_back && not_live(streaming.batch.frames) >= config_.outbound_capacity) return std::nullopt;
  Taken taken = next_outgoing(streaming);
  if (std::holds_alternative<ChannelClosed>(taken)) {
    state_ = SendClosed{std::move(streaming.batch)};
    return std::nullopt;
  }
  auto* frame = std::get_if<LinkFrame>(&taken);
  streaming.caught_up = frame == nullptr;
  if (!frame) return std::nullopt;
  streaming.taken_any = true;
  streaming.batch.frames.push_back(std::move(*frame));
  // One frame per step; the next step takes the next one.
  context_->wake();
  return send_waiting(streaming.batch);
}

std::optional<Action> DataLinkHandler::send_waiting(Batch& batch) {
  // Frames taken while a stream is being opened go with it.
  if (batch.stream_requested) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  count_dropped(drop_too_old(batch.frames, now) + drop_superseded(batch.frames, now, link_rate(context_->congestion)));
  batch.held_back = link_busy();
  if (batch.held_back) return std::nullopt;
  return request_stream(batch);
}

bool DataLinkHandler::link_busy() const {
  if (*writing_ > 0) return true;
  if (*outbound_open_ < MAX_STREAMS_IN_FLIGHT) return false;
  return !context_->congestion || *outbound_open_ >= streams_in_flight_allowed(context_->congestion->read());
}

void DataLinkHandler::count_dropped(uint64_t frames) {
  // The qualified name is needed because this member hides the free function of the same name.
  if (frames != 0) data_link::count_dropped(*outgoing_counters_, *statistics_.traffic(), frames);
}

std::optional<Action> DataLinkHandler::request_stream(Batch& batch) {
  if (batch.stream_requested || batch.frames.empty()) return std::nullopt;
  if (!protocol_id_) {
    // No protocol to propose: the request cannot be negotiated.
    on_outbound_failure(netstack::swarm::StreamUpgradeError::NotSupported, 0);
    return std::nullopt;
  }
  batch.stream_requested = true;
  return netstack::swarm::OutboundRequest{*protocol_id_, netstack::swarm::DEFAULT_NEGOTIATION_TIMEOUT, 0,
                                          protocol_accepted_};
}

bool DataLinkHandler::drained() const {
  if (*outbound_open_ != 0) return false;
  auto settled = [](const Batch& batch) { return batch.frames.empty() && !batch.stream_requested; };
  return std::visit(rt::Overloaded{[&](const Streaming& streaming) {
                                     // While sending is off the channel is not read, so frames in
                                     // it do not delay draining.
                                     return (!sends_ || streaming.caught_up) && settled(streaming.batch);
                                   },
                                   [&](const SendClosed& closed) { return settled(closed.batch); },
                                   [](const auto&) { return true; }},
                    state_);
}

void DataLinkHandler::count_skipped(const Streaming& streaming, uint64_t frames) {
  // Before its first frame the handler catches up with the channel's history from before this
  // connection (its end starts where the module's never-read end stands): nothing meant for it is lost.
  if (!streaming.taken_any) return;
  outgoing_counters_->skipped.fetch_add(frames, std::memory_order_relaxed);
  statistics_.traffic()->count_dropped(frames);
}

// Gives the next frame without blocking. A result left in the mailbox by an earlier wait comes
// first; otherwise the channel is tried directly, and only when it is empty is an asynchronous
// receive started, whose completion fills the mailbox and wakes the handler.
DataLinkHandler::Taken DataLinkHandler::next_outgoing(Streaming& streaming) {
  Mailbox& mail = *streaming.mailbox;
  for (;;) {
    std::optional<rt::broadcast::WaitOutcome<LinkFrame>> outcome = std::move(mail.arrived);
    // Moving from an optional leaves it engaged, so without the reset the same result would be
    // handled twice.
    mail.arrived.reset();
    if (!outcome) {
      // One receive at a time; its completion will wake the handler.
      if (mail.receiving) return NothingYet{};
      auto received = outgoing_.try_recv();
      if (received) return std::move(*received);
      switch (received.error().kind) {
        case rt::broadcast::RecvErrorKind::Overflowed:
          // An overflow is a gap and not the end: the missed frames are counted and the loop goes
          // on to the next one available.
          count_skipped(streaming, received.error().missed);
          continue;
        case rt::broadcast::RecvErrorKind::Closed: return ChannelClosed{};
        case rt::broadcast::RecvErrorKind::Empty: break;
      }
      // Set before the receive starts, because the completion clears it; setting it afterwards
      // could overwrite that and block all later receives.
      mail.receiving = true;
      // The completion shares ownership of the mailbox, so it can run after the state or the
      // handler is gone. The liveness token then keeps it from storing a result or waking
      // anything.
      auto arrived_handler = [mailbox = streaming.mailbox, wake = context_->wake, life = liveness_.token()](auto arrived) {
        mailbox->receiving = false;
        if (!life.alive() || arrived.kind == rt::broadcast::WaitKind::Cancelled) return;
        mailbox->arrived = std::move(arrived);
        wake();
      };
      // Binding to the connection's executor keeps the completion from touching the mailbox on the
      // thread of whoever sends the frame.
      outgoing_.async_recv(asio::bind_executor(context_->executor, std::move(arrived_handler)));
      return NothingYet{};
    }
    switch (outcome->kind) {
      case rt::broadcast::WaitKind::Item: return std::move(*outcome->item);
      case rt::broadcast::WaitKind::Overflowed:
        count_skipped(streaming, outcome->missed);
        continue;
      case rt::broadcast::WaitKind::Closed: return ChannelClosed{};
      case rt::broadcast::WaitKind::TimedOut:
      // Neither brings a frame nor closes the channel; the next poll finds the mailbox empty and
      // can start a new receive.
      case rt::broadcast::WaitKind::Cancelled: return NothingYet{};
    }
  }
}

}  // namespace p2p::data_link
