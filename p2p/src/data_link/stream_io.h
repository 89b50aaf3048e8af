#pragma once
// The stream work of the data link handler: the reader of an inbound frame stream, the writer of one
// outbound batch, and the admission gate that holds readers back until the connection is admitted.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "netstack/core/congestion_gauge.h"
#include "netstack/swarm/negotiated_stream.h"
#include "p2p/src/data_link/assembly_budget.h"
#include "p2p/frame_origin.h"
#include "p2p/src/data_link/frame.h"
#include "p2p/src/data_link/publish_order.h"
#include "p2p/src/data_link/report.h"
#include "p2p/src/peer_stats/link_traffic.h"
#include "runtime/broadcast.h"
#include "runtime/expected.h"
#include "runtime/wake_event.h"

namespace p2p::data_link {

// Whether the peer of one connection may deliver frames. Readers wait on it before reading; a denial
// ends the readers waiting at that moment, later ones wait again. Worker thread only.
class AdmissionGate {
 public:
  AdmissionGate(asio::any_io_executor executor, bool admitted) : changed_(std::move(executor)), admitted_(admitted) {}

  bool admitted() const { return admitted_; }
  // Final: readers waiting now and all later ones read.
  void admit() {
    admitted_ = true;
    changed_.notify();
  }
  // Ends the readers waiting now, unless the connection is already admitted.
  void deny() {
    if (admitted_) return;
    ++denials_;
    changed_.notify();
  }
  // True once admitted; false when a denial came first.
  asio::awaitable<bool> wait_admitted();

 private:
  rt::WakeEvent changed_;
  bool admitted_;
  uint64_t denials_ = 0;
};

enum class Direction { Inbound, Outbound };

// What the handlers of a node's connections did with the outgoing frames, summed over connections (a
// frame counts once per connection). Shared, so that any thread can read it while the handlers add to it.
struct OutgoingCounters {
  std::atomic<uint64_t> skipped{0};  // never sent: the handler fell more than the channel's capacity behind
  std::atomic<uint64_t> written{0};  // written whole into an outbound stream; metadata frames aside
  std::atomic<uint64_t> dropped{0};  // never sent: too old to arrive in time, or superseded by a newer one
};

// Counts `frames` outgoing frames dropped by one connection, in the node's total and the connection's.
inline void count_dropped(OutgoingCounters& node, peer_stats::LinkTraffic& connection, uint64_t frames) {
  node.dropped.fetch_add(frames, std::memory_order_relaxed);
  connection.count_dropped(frames);
}

// Counts a piece of a connection's outbound work while it lasts: one outbound stream from its first
// write until the peer has read it to the end (or it failed, or its time ran out), or the writing of
// one batch. The coroutines doing the work hold it, and whichever ends last releases it and calls
// `on_release`. Worker thread only.
class OutboundTicket {
 public:
  OutboundTicket(std::shared_ptr<size_t> open, std::function<void()> on_release)
      : open_(std::move(open)), on_release_(std::move(on_release)) {
    ++*open_;
  }
  OutboundTicket(OutboundTicket&&) noexcept = default;
  OutboundTicket& operator=(OutboundTicket&&) = delete;
  ~OutboundTicket() {
    if (!open_) return;
    --*open_;
    if (on_release_) on_release_();
  }

 private:
  std::shared_ptr<size_t> open_;  // null once moved from
  std::function<void()> on_release_;
};

// The outcome of one stream task. A writer that sent its batch gives its stream back, write side
// closed, with its ticket, so the peer's end can still be read before the stream is released.
struct StreamOutcome {
  Direction direction;
  rt::Expected<uint32_t, DataLinkError> frames;
  std::unique_ptr<netstack::swarm::NegotiatedStream> finished_stream;
  std::optional<OutboundTicket> ticket;
};


// Waits for admission, then decodes frames until the peer ends the stream, counts each in `traffic`
// and publishes it on `incoming` in its turn of `order` (waiting while the channel has no active
// receiver), each carrying `origin`.
// The payloads share the reader's buffer, whose bytes count in `budget` until the stream ends or the
// budget resets it.
asio::awaitable<StreamOutcome> read_frames(std::unique_ptr<netstack::swarm::NegotiatedStream> stream,
                                           rt::broadcast::Sender<LinkFrame> incoming,
                                           std::shared_ptr<AdmissionGate> gate, PublishOrder::Reader order,
                                           std::shared_ptr<const FrameOrigin> origin,
                                           std::shared_ptr<peer_stats::LinkTraffic> traffic,
                                           std::shared_ptr<AssemblyBudget> budget);

// The delivery rate, in bytes per second, that a connection's congestion gauge last measured (0: none
// yet, or no gauge).
uint64_t link_rate(const std::shared_ptr<const netstack::CongestionGauge>& congestion);

// Encodes and writes `batch` in order. A live frame too old when its turn comes (see too_old), or
// superseded by the batch's newer live frames on the link `congestion` measures, is not started; it is
// counted as dropped instead. Once the peer has accepted the protocol (at once for a stream negotiated
// before it came), closes the write side and counts the frames written in `counters` and `traffic`; a
// refusal counts them as dropped and fails the outcome with OutboundUnsupportedProtocol. `writing` is
// released once the last frame is written, `ticket` goes with the finished stream.
asio::awaitable<StreamOutcome> write_frames(std::unique_ptr<netstack::swarm::NegotiatedStream> stream,
                                            std::vector<LinkFrame> batch, OutboundTicket ticket,
                                            OutboundTicket writing,
                                            std::shared_ptr<OutgoingCounters> counters,
                                            std::shared_ptr<peer_stats::LinkTraffic> traffic,
                                            std::shared_ptr<const netstack::CongestionGauge> congestion);

// Reads a sent stream to the peer's end (or reset) and releases it, so peers that return stream
// credit only on a clean end get it back. Always true.
asio::awaitable<bool> await_peer_end(std::unique_ptr<netstack::swarm::NegotiatedStream> stream,
                                     OutboundTicket ticket);

}  // namespace p2p::data_link
