#pragma once
// The memory that inbound frame streams hold in frames not yet whole, per connection and per node, and
// the bounds on it. A peer that announces large frames and never finishes them holds this memory for
// as long as its streams live; QUIC's own receive budgets stop at the bytes the readers have taken.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "netstack/core/connection.h"
#include "netstack/core/stream.h"
#include "p2p/link_frame.h"
#include "runtime/block_pool.h"
#include "runtime/bytes.h"

namespace p2p::data_link {

// Per connection: one frame of the largest size the envelope allows, assembled whole, plus 2 MiB for
// the partly received frames of the connection's other streams (a sender keeps a few streams in
// flight, each buffer at least 64 KiB).
inline constexpr size_t CONNECTION_ASSEMBLY_BUDGET = MAX_FRAME_LENGTH + 2 * 1024 * 1024;
// Per node: six connections at their full budget, the figure QUIC allows for the unread data of a node.
inline constexpr size_t NODE_ASSEMBLY_BUDGET = 64 * 1024 * 1024;

// Per node: the blocks that finished frames were assembled in, kept for the next frames once every
// share of them is released (by the application, on any thread), so that a stream of large frames does
// not map fresh memory for each. Not counted in the budgets above: no frame is in assembly in them.
inline constexpr size_t NODE_SPARE_ASSEMBLY_BYTES = 8 * 1024 * 1024;

struct AssemblyLimits {
  size_t connection = CONNECTION_ASSEMBLY_BUDGET;
  size_t node = NODE_ASSEMBLY_BUDGET;
};

class FrameAssembly;

// The bytes every FrameAssembly of one node holds, summed per connection and in all. Over a
// connection's limit, the stream of that connection holding the most is reset; over the node's limit,
// the stream holding the most on the connection holding the most. A connection that stays within its
// own limit loses a frame to the node's limit only when no other connection holds more, so one peer
// flooding its streams cannot take the room of another peer's frame in assembly.
// Worker thread only (created elsewhere, then used there only).
class AssemblyBudget {
 public:
  explicit AssemblyBudget(AssemblyLimits limits = {})
      : limits_(limits), blocks_(rt::BlockPool::create(NODE_SPARE_ASSEMBLY_BYTES)) {}
  AssemblyBudget(const AssemblyBudget&) = delete;
  AssemblyBudget& operator=(const AssemblyBudget&) = delete;

  const AssemblyLimits& limits() const { return limits_; }
  size_t held() const { return held_; }
  size_t held_by(netstack::ConnectionId connection) const;
  // Streams reset because a limit was exceeded, since creation.
  uint64_t streams_reset() const { return streams_reset_; }
  // Where the assemblies take their buffers' blocks.
  const rt::BlockPool& blocks() const { return *blocks_; }

 private:
  friend class FrameAssembly;
  enum class Bound { Connection, Node };

  void attach(FrameAssembly& assembly) { assemblies_.push_back(&assembly); }
  void detach(FrameAssembly& assembly);
  void set_held(FrameAssembly& assembly, size_t bytes);
  // Resets streams until `connection` and the node are within their limits again.
  void enforce(netstack::ConnectionId connection);
  void reset(FrameAssembly& victim, Bound bound);
  FrameAssembly* largest_of(netstack::ConnectionId connection) const;
  netstack::ConnectionId heaviest_connection() const;

  AssemblyLimits limits_;
  std::shared_ptr<rt::BlockPool> blocks_;
  size_t held_ = 0;
  std::map<netstack::ConnectionId, size_t> held_by_connection_;
  std::vector<FrameAssembly*> assemblies_;
  uint64_t streams_reset_ = 0;
  // The log line is written at the first reset and then at most once per LOG_INTERVAL.
  uint64_t resets_logged_ = 0;
  std::chrono::steady_clock::time_point next_log_{};
};

// The buffer in which one inbound stream's reader assembles frames, counted in its connection's and
// its node's budget while it lives. Worker thread only.
class FrameAssembly {
 public:
  // `stream` is what the budget resets; it must outlive this assembly.
  FrameAssembly(std::shared_ptr<AssemblyBudget> budget, netstack::ConnectionId connection, netstack::Stream& stream);
  ~FrameAssembly();
  FrameAssembly(const FrameAssembly&) = delete;
  FrameAssembly& operator=(const FrameAssembly&) = delete;

  rt::BytesMut& buffer() { return buffer_; }
  size_t held() const { return held_; }
  // Counts what the buffer holds now. Over a limit a stream is reset, possibly this one: check
  // reset_by_budget() before using the buffer again.
  void count_held();
  // True once the budget reset this stream; its buffer is released then and stays empty.
  bool reset_by_budget() const { return reset_by_budget_; }

 private:
  friend class AssemblyBudget;

  std::shared_ptr<AssemblyBudget> budget_;
  netstack::ConnectionId connection_;
  netstack::Stream& stream_;
  rt::BytesMut buffer_;
  size_t held_ = 0;
  bool reset_by_budget_ = false;
};

}  // namespace p2p::data_link
