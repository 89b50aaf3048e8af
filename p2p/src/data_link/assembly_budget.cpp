#include "p2p/src/data_link/assembly_budget.h"

#include <algorithm>

#include "p2p/src/data_link/frame.h"
#include "runtime/log/logger.h"

namespace p2p::data_link {
namespace {

constexpr std::string_view TARGET = "p2p::data_link::assembly_budget";
// A peer re-opening its streams as fast as they are reset would otherwise write a line per reset.
constexpr auto LOG_INTERVAL = std::chrono::seconds(10);
// What a stream's buffer starts with: the room a length prefix alone may reserve.
constexpr size_t INITIAL_BUFFER = MIN_BODY_RESERVE;

}  // namespace

size_t AssemblyBudget::held_by(netstack::ConnectionId connection) const {
  const auto found = held_by_connection_.find(connection);
  return found == held_by_connection_.end() ? 0 : found->second;
}

void AssemblyBudget::detach(FrameAssembly& assembly) {
  // Must run before the map entry is erased, because set_held would create it again. The entry
  // goes once the connection holds nothing; a later set_held for another of its streams brings it
  // back at zero.
  set_held(assembly, 0);
  std::erase(assemblies_, &assembly);
  if (held_by(assembly.connection_) == 0) held_by_connection_.erase(assembly.connection_);
}

void AssemblyBudget::set_held(FrameAssembly& assembly, size_t bytes) {
  size_t& by_connection = held_by_connection_[assembly.connection_];
  // The old share is taken out before the new one is added, and the total includes it, so the
  // subtraction cannot wrap: a total of 100 with a share going from 30 to 50 becomes 120.
  by_connection = by_connection - assembly.held_ + bytes;
  held_ = held_ - assembly.held_ + bytes;
  assembly.held_ = bytes;
}

// Each reset brings its victim to zero and largest_of skips such assemblies, so the loops end.
// With a limit of 100 and streams holding 60 and 50, the 60 is reset and 50 remains. Holding
// exactly the limit is allowed.
void AssemblyBudget::enforce(netstack::ConnectionId connection) {
  while (held_by(connection) > limits_.connection) {
    FrameAssembly* victim = largest_of(connection);
    if (victim == nullptr) break;
    reset(*victim, Bound::Connection);
  }
  while (held_ > limits_.node) {
    FrameAssembly* victim = largest_of(heaviest_connection());
    if (victim == nullptr) break;
    reset(*victim, Bound::Node);
  }
}

void AssemblyBudget::reset(FrameAssembly& victim, Bound bound) {
  ++streams_reset_;
  const auto now = std::chrono::steady_clock::now();
  if (now >= next_log_) {
    next_log_ = now + LOG_INTERVAL;
    // Logged before the victim's share is cleared, so the fields show the amounts that broke the
    // limit. streams_reset counts the resets since the last line written, this one included.
    P2P_INFO(TARGET, "Frame assembly budget exceeded, resetting the stream holding the most",
             rt::log::field("bound", bound == Bound::Connection ? "connection" : "node"),
             rt::log::field("cid", victim.connection_), rt::log::field("stream", victim.stream_.id()),
             rt::log::field("stream_held", victim.held_),
             rt::log::field("connection_held", held_by(victim.connection_)), rt::log::field("node_held", held_),
             rt::log::field("streams_reset", streams_reset_ - resets_logged_));
    resets_logged_ = streams_reset_;
  }
  set_held(victim, 0);
  // Makes later count_held calls return at once, so a reset stream is not counted again. The
  // victim stays in the list until it is destroyed.
  victim.reset_by_budget_ = true;
  victim.buffer_ = rt::BytesMut(0);
  victim.stream_.reset();
}

FrameAssembly* AssemblyBudget::largest_of(netstack::ConnectionId connection) const {
  FrameAssembly* largest = nullptr;
  for (FrameAssembly* assembly : assemblies_) {
    if (assembly->connection_ != connection || assembly->held_ == 0) continue;
    // On a tie the assembly earlier in the list is chosen.
    if (largest == nullptr || assembly->held_ > largest->held_) largest = assembly;
  }
  return largest;
}

netstack::ConnectionId AssemblyBudget::heaviest_connection() const {
  const auto heaviest = std::max_element(held_by_connection_.begin(), held_by_connection_.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; });
  return heaviest == held_by_connection_.end() ? netstack::ConnectionId{} : heaviest->first;
}

FrameAssembly::FrameAssembly(std::shared_ptr<AssemblyBudget> budget, netstack::ConnectionId connection,
                             netstack::Stream& stream)
    : budget_(std::move(budget)), connection_(connection), stream_(stream), buffer_(INITIAL_BUFFER, budget_->blocks_) {
  budget_->attach(*this);
  count_held();
}

FrameAssembly::~FrameAssembly() { budget_->detach(*this); }

void FrameAssembly::count_held() {
  if (reset_by_budget_) return;
  // Counts reserved space, not received bytes. The enforcement that follows may pick this very
  // assembly, so buffer_ can be empty on return.
  budget_->set_held(*this, buffer_.reserved());
  budget_->enforce(connection_);
}

}  // namespace p2p::data_link
