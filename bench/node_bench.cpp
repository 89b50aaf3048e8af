// Two of our nodes in one process on loopback: frames per second and bytes per second over one
// connection (a window of frames in flight, so nothing is thinned by the channels' overflow rule), the
// latency from publishing a frame to wait_frame returning it, and the process's CPU time per MB.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "p2p/src/keys/keys.h"
#include "p2p/src/swarm/node.h"
#include "p2p/node_handle.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using p2p::data_link::FrameKind;
using p2p::data_link::LinkFrame;
using p2p::NodeHandle;
using p2p::WaitOutcome;

// The window stays well below the channel capacity, 8 frames against 64 slots, so a full window
// fits without pushing out older frames. Keep that gap when changing either value.
constexpr size_t WINDOW = 8;
constexpr size_t CHANNEL_CAPACITY = 64;

// Adds user and system time over all threads of the process, so the difference of two readings
// covers both nodes and the benchmark loop.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A sender and a receiver of one group, connected and admitted both ways.
class Pair {
 public:
  // The function-local static connects the nodes on the first call and keeps them for every later
  // case, so the setup runs before a timed loop and only once.
  static Pair& get() {
    static Pair pair;
    return pair;
  }

  NodeHandle& sender() { return *sender_; }
  NodeHandle& receiver() { return *receiver_; }

 private:
  Pair() {
    const auto group = p2p::generate_identity_keypair();
    // Each call makes a fresh identity but reuses the one group key. With mDNS off, the sender
    // finds the receiver only through the dial address.
    auto config = [&](std::vector<netstack::Multiaddr> dial) {
      return p2p::swarm::NodeConfig{.group_id = p2p::group_id_of(group),
                                    .identity_keypair = p2p::generate_identity_keypair(),
                                    .group_keypair = group,
                                    .channel_capacity = CHANNEL_CAPACITY,
                                    .mdns = false,
                                    .dial_addresses = std::move(dial)};
    };
    const auto loopback = *netstack::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1");
    // The receiver starts first because port 0 lets the system choose the port, and the sender's
    // dial address needs the port actually bound.
    receiver_ = std::move(*NodeHandle::start(std::move(*p2p::swarm::build_node(config({}))), loopback));
    auto bound = receiver_->listen_addresses(10s);
    auto address = *netstack::Multiaddr::parse(bound.front().to_string() + "/p2p/" + receiver_->local_peer_id().to_base58());
    // Subscribed before the sender starts, so its admission cannot slip by unseen.
    auto notifications = receiver_->peer_notifications();
    sender_ = std::move(*NodeHandle::start(std::move(*p2p::swarm::build_node(config({address}))), loopback));
    auto admitted = notifications.recv_until(Clock::now() + 20s);
    if (admitted.kind != rt::broadcast::WaitKind::Item) std::abort();
  }

  std::optional<NodeHandle> receiver_;
  std::optional<NodeHandle> sender_;
};

LinkFrame frame_of(size_t size, uint32_t sequence) {
  std::vector<uint8_t> payload(size, static_cast<uint8_t>(sequence));
  return LinkFrame{FrameKind::VideoFrame, sequence, rt::Bytes::copy_from(std::span<const uint8_t>(payload))};
}

void BM_Throughput(benchmark::State& state) {
  auto& pair = Pair::get();
  const size_t size = static_cast<size_t>(state.range(0));
  auto publisher = pair.sender().frame_sender();
  auto receiver = pair.receiver().frame_receiver();
  // Built once and published repeatedly, which keeps payload construction out of the loop. All
  // frames carry sequence 1, so the loop counts arrivals and cannot tell them apart.
  const auto frame = frame_of(size, 1);
  rt::CancellationToken never;
  size_t in_flight = 0;
  uint64_t received = 0, missed = 0, lost = 0;
  const double cpu_before = process_cpu_seconds();
  for (auto _ : state) {
    // The first pass publishes eight frames. After that, each received frame lowers the count to 7
    // and one publish refills it; an overflow that missed 3 leaves 5 and leads to three.
    while (in_flight < WINDOW) {
      (void)publisher.try_publish(frame);
      ++in_flight;
    }
    auto outcome = pair.receiver().wait_frame(receiver, 2s, never);
    if (outcome.kind == rt::broadcast::WaitKind::Overflowed) {
      missed += outcome.missed;
      // Clamped because the count is unsigned: frames written off after a timeout may still turn
      // up, so more can be missed than are counted here.
      in_flight -= std::min<size_t>(in_flight, outcome.missed);
      continue;
    }
    if (outcome.kind != rt::broadcast::WaitKind::Item) {
      // A frame dropped on the way (a stream over its time limit) would hold the window forever.
      lost += in_flight;
      in_flight = 0;
      continue;
    }
    --in_flight;
    ++received;
  }
  // Read before the drain below, so waiting for leftover frames adds nothing to the figure.
  const double cpu = process_cpu_seconds() - cpu_before;
  // The frames still in flight arrive before the next case's window fills.
  while (in_flight-- > 0) (void)pair.receiver().wait_frame(receiver, 2s, never);
  // Counts received frames, not iterations, since a pass that ends in overflow or timeout also
  // uses up an iteration.
  state.SetItemsProcessed(static_cast<int64_t>(received));
  state.SetBytesProcessed(static_cast<int64_t>(received * size));
  state.counters["missed"] = static_cast<double>(missed);
  state.counters["lost"] = static_cast<double>(lost);
  // For example, 0.5 s of CPU for 1000 frames of 200,000 bytes is 500 ms over 200 MB, or 2.5. With
  // nothing received it reports 0 instead of dividing by zero.
  state.counters["cpu_ms_per_MB"] = received ? cpu * 1e3 / (static_cast<double>(received * size) / 1e6) : 0;
}

void BM_Latency(benchmark::State& state) {
  auto& pair = Pair::get();
  const size_t size = static_cast<size_t>(state.range(0));
  auto publisher = pair.sender().frame_sender();
  auto receiver = pair.receiver().frame_receiver();
  rt::CancellationToken never;
  std::vector<double> samples_us;
  uint32_t sequence = 0;
  for (auto _ : state) {
    // Built before the clock is read, so filling the payload is not part of the latency.
    const auto frame = frame_of(size, ++sequence);
    const auto published = Clock::now();
    (void)publisher.try_publish(frame);
    auto outcome = pair.receiver().wait_frame(receiver, 10s, never);
    if (outcome.kind != rt::broadcast::WaitKind::Item) {
      state.SkipWithError("no frame within 10 s");
      break;
    }
    samples_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - published).count());
  }
  // If the first wait fails there are no samples, and the index arithmetic below needs at least
  // one.
  if (samples_us.empty()) return;
  std::sort(samples_us.begin(), samples_us.end());
  // Picks a sample by rank without interpolation: of 5 samples, 0.5 gives index 2 and 0.99 gives
  // index 4, the maximum.
  auto at = [&](double q) { return samples_us[std::min(samples_us.size() - 1, static_cast<size_t>(q * samples_us.size()))]; };
  state.counters["p50_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = samples_us.back();
}

// Wall-clock time is used because the benchmark thread spends much of each pass blocked, which its
// own CPU time would not show.
BENCHMARK(BM_Throughput)->Arg(5'000)->Arg(50'000)->Arg(200'000)->Arg(1'000'000)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Latency)->Arg(5'000)->Arg(50'000)->Arg(200'000)->Arg(1'000'000)->UseRealTime()->MinTime(3);

}  // namespace
