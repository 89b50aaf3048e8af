#pragma once
// The per-connection half of the data link: reads the peer's frame streams and publishes their frames
// on the incoming-frame channel, and sends the outgoing-frame channel's frames to the peer, one batch
// per outbound stream, once the connection is admitted.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "netstack/swarm/handler.h"
#include "p2p/frame_origin.h"
#include "p2p/src/data_link/config.h"
#include "p2p/src/data_link/report.h"
#include "p2p/src/data_link/send_policy.h"
#include "p2p/src/data_link/stream_io.h"
#include "p2p/src/peer_stats/table.h"
#include "runtime/broadcast.h"
#include "runtime/liveness.h"
#include "runtime/task_set.h"
#include "runtime/task_set_watch.h"

namespace p2p::data_link {

enum class HandlerState {
  Fresh,              // created, not yet stepped
  PermissionPending,  // reported WaitingPermissionToStream; waits for AllowStream
  Streaming,          // sends the outgoing-frame channel's frames
  ProtocolRefused,    // the peer refused our protocol; nothing more is sent
  SendClosed,         // the outgoing-frame channel closed; nothing more is sent
};
std::string_view describe(HandlerState state);

// What one statistics period counted; all zero at creation and after every statistics line.
struct HandlerCounters {
  uint32_t out_stream_ok = 0;
  uint32_t out_stream_err = 0;
  uint32_t items_tried = 0;
  uint32_t items_sent = 0;
  uint32_t in_stream_ok = 0;
  uint32_t in_stream_err = 0;
  uint32_t items_recv = 0;
  uint32_t stream_timeouts = 0;
};

// "stats: protocol: Video, out(stream(ok: 0, err: 0), items(tried: 0, sent: 0)), in(stream(ok: 31,
// err: 0), items(recv: 300)), stream timeouts: 0"
std::string stats_line(LinkProtocol protocol, const HandlerCounters& counters);

inline constexpr std::chrono::seconds STATS_INTERVAL{10};

// Outbound, one batch is written at a time and at most MAX_STREAMS_IN_FLIGHT streams hold data (one
// more while the link is idle, EXTRA_STREAMS_WHILE_LINK_IDLE); while the link is behind, the frames
// taken meanwhile wait, a live frame that waited too long gives way to a
// newer one (MAX_WAIT_BEHIND_NEWER), and live frames older than MAX_FRAME_AGE are not started. What is
// dropped so is counted in the connection's statistics. Once the peer has accepted our protocol on one
// stream, the next streams send their frames behind the proposal without waiting for its answer; a
// refusal then fails that stream's frames, counted as dropped.
// Inbound frame streams of a connection that is not admitted yet wait unread in the stream task set
// (their time limit running) and are read once AllowStream arrives; DenyStream drops the ones waiting.
// Created on the node thread, then used only on the worker thread; its stream tasks run there too.
class DataLinkHandler final : public netstack::swarm::ConnectionHandler<HandlerCommand, HandlerReport> {
 public:
  // `statistics` is the connection's entry, counted on the streams' data path and removed with the
  // handler. `assembly_budget` is the node's, shared by the handlers of all its connections.
  DataLinkHandler(const DataLinkConfig& config, netstack::ConnectionId connection,
                  rt::broadcast::Sender<LinkFrame> incoming, rt::broadcast::Receiver<LinkFrame> outgoing,
                  std::shared_ptr<OutgoingCounters> outgoing_counters, peer_stats::ConnectionRecord statistics,
                  std::shared_ptr<AssemblyBudget> assembly_budget,
                  std::chrono::steady_clock::duration stats_interval = STATS_INTERVAL);

  void start(const netstack::swarm::HandlerContext& context) override;
  std::vector<std::string> inbound_protocols() const override;
  void on_inbound_stream(std::unique_ptr<netstack::swarm::NegotiatedStream> stream) override;
  void on_outbound_stream(std::unique_ptr<netstack::swarm::NegotiatedStream> stream, uint64_t info) override;
  void on_outbound_failure(netstack::swarm::StreamUpgradeError error, uint64_t info) override;
  void on_behaviour_event(HandlerCommand command) override;
  std::optional<netstack::swarm::HandlerAction<HandlerReport>> poll() override;

  HandlerState state() const;
  const HandlerCounters& counters() const { return counters_; }
  size_t pending_frames() const;
  size_t running_streams() const { return stream_tasks_ ? stream_tasks_->size() : 0; }

 private:
  // Outgoing frames taken from the channel and waiting for the next outbound stream.
  struct Batch {
    std::deque<LinkFrame> frames;
    bool stream_requested = false;  // a stream for them is requested and not answered yet
    bool held_back = false;         // they wait for the link to take another stream
  };
  // Shared with the receive callback, which may outlive the state: the outgoing frame that arrived
  // while the handler waited.
  struct Mailbox {
    std::optional<rt::broadcast::WaitOutcome<LinkFrame>> arrived;
    bool receiving = false;
  };

  // The states HandlerState names, each with its own data.
  struct Fresh {};
  struct PermissionPending {};  // leaves once the gate admits the connection
  struct Streaming {
    Batch batch;
    bool taken_any = false;  // an outgoing frame was taken from the channel
    bool caught_up = false;  // the last look at the channel found nothing new
    std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
  };
  // The frames waiting when the peer refused stay unsent.
  struct ProtocolRefused {
    Batch batch;
  };
  // A stream requested before the channel closed still carries the frames taken until then.
  struct SendClosed {
    Batch batch;
  };
  using State = std::variant<Fresh, PermissionPending, Streaming, ProtocolRefused, SendClosed>;

  // What the outgoing channel gave: a frame, nothing yet, or its end.
  struct NothingYet {};
  struct ChannelClosed {};
  using Taken = std::variant<LinkFrame, NothingYet, ChannelClosed>;

  // The current state's batch, if it has one.
  const Batch* batch() const;
  Batch* batch();
  void collect_one_stream();
  void release_finished_streams();
  void log_stats_when_due();
  std::optional<netstack::swarm::HandlerAction<HandlerReport>> take_report();
  std::optional<netstack::swarm::HandlerAction<HandlerReport>> take_frame(Streaming& streaming);
  // Asks for an outbound stream for `batch`, unless one is asked for already or it is empty.
  std::optional<netstack::swarm::HandlerAction<HandlerReport>> request_stream(Batch& batch);
  // Drops what in `batch` can no longer arrive in time, then asks for a stream for the rest when the
  // link takes one; otherwise only the newest live frame waits, with the frames of other kinds.
  std::optional<netstack::swarm::HandlerAction<HandlerReport>> send_waiting(Batch& batch);
  // A batch is being written, or as many streams as may be in flight still hold data.
  bool link_busy() const;
  void count_dropped(uint64_t frames);
  Taken next_outgoing(Streaming& streaming);
  void count_skipped(const Streaming& streaming, uint64_t frames);
  // Every frame taken is read by the peer (or abandoned), and the channel had nothing more.
  bool drained() const;

  DataLinkConfig config_;
  netstack::ConnectionId connection_;
  std::optional<std::string> protocol_id_;
  rt::broadcast::Sender<LinkFrame> incoming_;
  rt::broadcast::Receiver<LinkFrame> outgoing_;
  std::shared_ptr<OutgoingCounters> outgoing_counters_;
  peer_stats::ConnectionRecord statistics_;
  std::shared_ptr<AssemblyBudget> assembly_budget_;
  std::chrono::steady_clock::duration stats_interval_;
  std::chrono::steady_clock::time_point stats_since_;
  std::deque<DataLinkError> reports_;
  HandlerCounters counters_;
  State state_;
  std::optional<netstack::swarm::HandlerContext> context_;
  // The peer and this connection, stamped on every frame read here; made once, at start.
  std::shared_ptr<const FrameOrigin> origin_;
  // Whether the connection is admitted (AllowStream); inbound readers and PermissionPending wait on it.
  std::shared_ptr<AdmissionGate> gate_;
  // The order in which the inbound readers publish; made once, at start.
  std::shared_ptr<PublishOrder> publish_order_;
  // Outbound streams from their first write to the peer's end; see OutboundTicket.
  std::shared_ptr<size_t> outbound_open_ = std::make_shared<size_t>(0);
  // Batches being written; see OutboundTicket.
  std::shared_ptr<size_t> writing_ = std::make_shared<size_t>(0);
  bool sends_ = true;            // this connection carries the outgoing frames to its peer
  bool protocol_accepted_ = false;  // an outbound stream was negotiated: later ones are optimistic
  bool draining_ = false;        // Drain arrived
  bool drained_reported_ = false;
  std::optional<rt::TaskSet<StreamOutcome>> stream_tasks_;
  std::optional<rt::TaskSetWatch> stream_tasks_watch_;
  // Sent streams waiting for the peer's end; bounded like the stream tasks.
  std::optional<rt::TaskSet<bool>> closing_streams_;
  // Last, so that callbacks see the handler gone before anything of it is destroyed.
  rt::Liveness liveness_;
};

}  // namespace p2p::data_link
