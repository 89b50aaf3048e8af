#pragma once
// The stream work of the data link handler: the reader of an inbound frame stream, the writer of one
// outbound batch, and the admission gate that holds readers back until the connection is admitted.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "netstack/swarm/negotiated_stream.h"
#include "p2p/frame_origin.h"
#include "p2p/src/data_link/frame.h"
#include "p2p/src/data_link/report.h"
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

// The outcome of one stream task. A writer that sent its batch gives its stream back, write side
// closed, so the peer's end can still be read before the stream is released.
struct StreamOutcome {
  Direction direction;
  rt::Expected<uint32_t, DataLinkError> frames;
  std::unique_ptr<netstack::swarm::NegotiatedStream> finished_stream;
};

// Waits for admission, then decodes frames until the peer ends the stream and publishes each on
// `incoming` (waiting while it has no active receiver), each carrying `origin`. The payloads share
// the reader's buffer.
asio::awaitable<StreamOutcome> read_frames(std::unique_ptr<netstack::swarm::NegotiatedStream> stream,
                                           rt::broadcast::Sender<LinkFrame> incoming,
                                           std::shared_ptr<AdmissionGate> gate,
                                           std::shared_ptr<const FrameOrigin> origin);

// Encodes and writes `batch` in order, then closes the write side.
asio::awaitable<StreamOutcome> write_frames(std::unique_ptr<netstack::swarm::NegotiatedStream> stream,
                                            std::vector<LinkFrame> batch);

// Reads a sent stream to the peer's end (or reset) and releases it, so peers that return stream
// credit only on a clean end get it back. Always true.
asio::awaitable<bool> await_peer_end(std::unique_ptr<netstack::swarm::NegotiatedStream> stream);

}  // namespace p2p::data_link
