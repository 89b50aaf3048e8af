// p2p-node: the video node without GStreamer. It joins a group, finds or dials its peers, and either
// receives video frames (printing a status line per second and a JSON summary at the end) or sends
// synthetic frames or the access units of an Annex-B file.
#include <algorithm>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "p2p/frame_publisher.h"
#include "p2p/node_launch.h"
#include "p2p/video_meta.h"
#include "runtime/log/logger.h"
#include "tools/node/annexb.h"
#include "tools/node/latency_stamp.h"
#include "tools/node/synthetic_payloads.h"

namespace {

using Clock = std::chrono::steady_clock;
using p2p::data_link::FrameKind;
using p2p::data_link::LinkFrame;
using p2p::NodeHandle;
using p2p::WaitOutcome;

// Set by the signal handlers installed in main and polled by finished() and the --wait-peer loop,
// so a run ends at its next poll instead of being cut off by the signal.
std::atomic<bool> g_interrupted{false};

// The command line as parsed. An empty optional means the option was not given: for frames and
// seconds that is no limit, and for the node's settings the default is left to the launch.
struct Options {
  std::string group_secret;
  std::optional<std::string> peer_secret;
  std::optional<std::string> filtered_peer;
  std::string log_config = "warn";
  bool mdns = true;
  std::optional<std::chrono::seconds> mdns_ttl;
  std::optional<size_t> channel_capacity;
  std::optional<std::chrono::milliseconds> mdns_interval;
  std::optional<std::string> listen;
  std::vector<std::string> dial;
  bool send = false;
  bool wait_peer = false;
  std::optional<uint64_t> frames;
  std::optional<double> seconds;
  std::optional<std::string> output;
  std::optional<std::string> file;
  p2p_node::Codec codec = p2p_node::Codec::H264;
  size_t frame_size = 50'000;
  double rate = 30;
  uint32_t width = 1920;
  uint32_t height = 1080;
  bool quiet = false;
};

void usage() {
  std::fprintf(stderr,
               "usage: p2p-node --group-secret SECRET [options]        receive video frames\n"
               "       p2p-node --group-secret SECRET --send [options] send video frames\n"
               "       p2p-node --new-secret                           print a new secret text and exit\n"
               "       p2p-node --peer-id                              print the peer id of the peer secret\n"
               "                                                       read from standard input, and exit\n"
               "\n"
               "  --group-secret S    the group's secret key (43 characters of unpadded base64)\n"
               "  --peer-secret S     this node's identity secret (default: a new identity per run)\n"
               "  --filtered-peer ID  a peer id that is never dialled\n"
               "  --log-config D      log filter directives, e.g. \"info,p2p::swarm=debug\" (default warn)\n"
               "  --no-mdns           no discovery: only the --dial addresses are dialled\n"
               "  --mdns-ttl S        time-to-live of our mDNS records in seconds (default 120)\n"
               "  --mdns-interval MS  time between mDNS queries (default 10000)\n"
               "  --channel-capacity N  frames each frame channel holds for a reader behind (default 10)\n"
               "  --listen ADDR       listen address (default /ip4/0.0.0.0/udp/0/quic-v1)\n"
               "  --dial ADDR         dial this peer (/ip4/.../udp/P/quic-v1/p2p/ID) once listening and again\n"
               "                      whenever it is not connected; repeatable\n"
               "  --frames N          end after N video frames received (or sent)\n"
               "  --seconds T         end after T seconds\n"
               "  --quiet             no status line per second\n"
               "receive mode:\n"
               "  --output FILE       write every received video payload to FILE in arrival order\n"
               "send mode:\n"
               "  --send              send instead of receiving\n"
               "  --wait-peer         start sending when the first peer is admitted (default: at once)\n"
               "  --frame-size B      synthetic payload size in bytes (default 50000)\n"
               "  --rate FPS          frames per second (default 30)\n"
               "  --file FILE         send the access units of an Annex-B file instead (looped)\n"
               "  --codec C           h264 or h265 (default h264)\n"
               "  --width W --height H  picture size announced in the metadata (default 1920x1080)\n");
}

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  bool have_group = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return std::nullopt;
    if (arg == "--send" || arg == "--wait-peer" || arg == "--no-mdns" || arg == "--quiet") {
      if (arg == "--send") options.send = true;
      if (arg == "--wait-peer") options.wait_peer = true;
      if (arg == "--no-mdns") options.mdns = false;
      if (arg == "--quiet") options.quiet = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "p2p-node: %s needs a value\n", arg.c_str());
      return std::nullopt;
    }
    const std::string value = argv[++i];
    auto number = [&](double minimum) -> std::optional<double> {
      char* end = nullptr;
      const double parsed = std::strtod(value.c_str(), &end);
      if (end == value.c_str() || *end != '\0' || !(parsed >= minimum)) {
        std::fprintf(stderr, "p2p-node: invalid value for %s: %s\n", arg.c_str(), value.c_str());
        return std::nullopt;
      }
      return parsed;
    };
    if (arg == "--group-secret") {
      options.group_secret = value;
      have_group = true;
    } else if (arg == "--peer-secret") {
      options.peer_secret = value;
    } else if (arg == "--filtered-peer") {
      options.filtered_peer = value;
    } else if (arg == "--log-config") {
      options.log_config = value;
    } else if (arg == "--listen") {
      options.listen = value;
    } else if (arg == "--dial") {
      options.dial.push_back(value);
    } else if (arg == "--output") {
      options.output = value;
    } else if (arg == "--file") {
      options.file = value;
    } else if (arg == "--codec") {
      if (value != "h264" && value != "h265") {
        std::fprintf(stderr, "p2p-node: --codec is h264 or h265\n");
        return std::nullopt;
      }
      options.codec = value == "h264" ? p2p_node::Codec::H264 : p2p_node::Codec::H265;
    } else if (arg == "--frames" || arg == "--seconds" || arg == "--frame-size" || arg == "--rate" ||
               arg == "--width" || arg == "--height" || arg == "--mdns-ttl" || arg == "--mdns-interval" ||
               arg == "--channel-capacity") {
      auto parsed = number(arg == "--seconds" || arg == "--rate" ? 0.001 : 1);
      if (!parsed) return std::nullopt;
      if (arg == "--frames") options.frames = static_cast<uint64_t>(*parsed);
      if (arg == "--seconds") options.seconds = *parsed;
      if (arg == "--frame-size") options.frame_size = static_cast<size_t>(*parsed);
      if (arg == "--rate") options.rate = *parsed;
      if (arg == "--width") options.width = static_cast<uint32_t>(*parsed);
      if (arg == "--height") options.height = static_cast<uint32_t>(*parsed);
      if (arg == "--mdns-ttl") options.mdns_ttl = std::chrono::seconds(static_cast<long>(*parsed));
      if (arg == "--channel-capacity") options.channel_capacity = static_cast<size_t>(*parsed);
      if (arg == "--mdns-interval") options.mdns_interval = std::chrono::milliseconds(static_cast<long>(*parsed));
    } else {
      std::fprintf(stderr, "p2p-node: unknown option %s\n", arg.c_str());
      return std::nullopt;
    }
  }
  if (!have_group) {
    std::fprintf(stderr, "p2p-node: --group-secret is required\n");
    return std::nullopt;
  }
  return options;
}

// CPU time this process used so far, user and system.
double cpu_seconds() {
  // RUSAGE_SELF adds up all threads of the process, so the result can grow faster than the elapsed
  // time.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Admitted peers, from the node's notifications. Caller's thread only.
class PeerCount {
 public:
  explicit PeerCount(p2p::PeerNotifications notifications) : notifications_(std::move(notifications)) {}
  // Takes the notifications that arrived; returns how many peers were admitted among them.
  int update() {
    // Counts admissions even when the peer is gone again within the same batch: a connect followed
    // by a disconnect returns 1 while count_ ends where it began.
    int admitted = 0;
    for (;;) {
      auto next = notifications_.try_recv();
      if (!next) {
        // An overflow does not end the batch; the loop goes on with the next notification. Any
        // other error returns to the caller.
        if (next.error().kind == rt::broadcast::RecvErrorKind::Overflowed) continue;
        return admitted;
      }
      if (next->kind == p2p::peer_state::PeerNotification::Kind::Connected) {
        ++count_;
        ++admitted;
        std::printf("peer connected: %s (%s)\n", next->connection.peer_id.to_base58().c_str(),
                    next->connection.address.c_str());
      } else {
        --count_;
        std::printf("peer disconnected: %s\n", next->connection.peer_id.to_base58().c_str());
      }
      // Output to a pipe or file is buffered in full, so each line is pushed out for a reader that
      // follows it live.
      std::fflush(stdout);
    }
  }
  int count() const { return count_; }

 private:
  p2p::PeerNotifications notifications_;
  int count_ = 0;
};

// The stop test of both modes, where frames is the number of video frames received or of frames
// sent. Without --frames and --seconds only a signal makes it true.
bool finished(const Options& options, uint64_t frames, Clock::time_point start) {
  if (g_interrupted.load()) return true;
  if (options.frames && frames >= *options.frames) return true;
  return options.seconds && seconds_since(start) >= *options.seconds;
}

int receive(NodeHandle& node, const Options& options) {
  std::ofstream output;
  if (options.output) {
    // Opened before the loop, so that an unwritable path fails at once. Earlier contents of the
    // file are discarded.
    output.open(*options.output, std::ios::binary | std::ios::trunc);
    if (!output) {
      std::fprintf(stderr, "p2p-node: cannot write %s\n", options.output->c_str());
      return 1;
    }
  }
  PeerCount peers(node.peer_notifications());
  auto receiver = node.frame_receiver();
  // Nothing cancels this token. The limit of 100 ms on each wait is what brings the loop back to
  // finished(), the peer notifications and the status line while no frame arrives.
  rt::CancellationToken never;
  const auto start = Clock::now();
  auto next_status = start + std::chrono::seconds(1);
  uint64_t frames = 0, video_frames = 0, meta_frames = 0, bytes = 0, missed = 0;
  uint64_t frames_at_status = 0, bytes_at_status = 0;
  // Stays empty until a frame of either kind arrives, so that the summary can print null instead
  // of a misleading 0.
  std::optional<double> first_frame_after;
  double last_frame_after = 0;
  p2p_node::LatencyRecorder latency;
  // Metadata frames come and go with admissions: --frames counts the video the user asked for.
  while (!finished(options, video_frames, start)) {
    auto outcome = node.wait_frame(receiver, std::chrono::milliseconds(100), never);
    if (outcome.kind == rt::broadcast::WaitKind::Item) {
      const LinkFrame& frame = *outcome.item;
      ++frames;
      bytes += frame.payload.size();
      last_frame_after = seconds_since(start);
      if (!first_frame_after) first_frame_after = last_frame_after;
      if (frame.kind == FrameKind::VideoFrame) {
        ++video_frames;
        // Payloads without a stamp add no sample; if none has one, the summary shows null for the
        // latency.
        latency.record(frame.payload.span());
        if (output.is_open()) {
          // Flushed per frame, so that the file shows when each frame arrived.
          output.write(reinterpret_cast<const char*>(frame.payload.data()),
                       static_cast<std::streamsize>(frame.payload.size()));
          output.flush();
        }
      } else if (frame.kind == FrameKind::VideoMetaFrame) {
        ++meta_frames;
      }
    } else if (outcome.kind == rt::broadcast::WaitKind::Overflowed) {
      // Frames this receiver was too slow to take are counted here only, not in frames or bytes.
      missed += outcome.missed;
    } else if (outcome.kind == rt::broadcast::WaitKind::Closed) {
      break;
    }
    peers.update();
    if (!options.quiet && Clock::now() >= next_status) {
      std::printf("frames %llu (+%llu/s) bytes %llu (%.2f MB/s) missed %llu peers %d\n",
                  static_cast<unsigned long long>(frames), static_cast<unsigned long long>(frames - frames_at_status),
                  static_cast<unsigned long long>(bytes), (bytes - bytes_at_status) / 1e6,
                  static_cast<unsigned long long>(missed), peers.count());
      std::fflush(stdout);
      frames_at_status = frames;
      bytes_at_status = bytes;
      // Moves on by a fixed second rather than to a second from now, so that the lines do not
      // drift. After a stall the loop prints one line per pass until it has caught up.
      next_status += std::chrono::seconds(1);
    }
  }
  const double elapsed = seconds_since(start);
  // active_seconds runs from the first frame to the last, so a rate computed from it leaves out
  // idle time at either end; it is 0 when fewer than two frames came. latency.json() brings its
  // own key, which is why the format ends in a bare %s.
  std::printf("{\"mode\":\"receive\",\"frames\":%llu,\"video_frames\":%llu,\"meta_frames\":%llu,\"bytes\":%llu,"
              "\"missed\":%llu,\"seconds\":%.3f,\"active_seconds\":%.3f,\"first_frame_seconds\":%s,\"peers\":%d,\"cpu_seconds\":%.3f,%s}\n",
              static_cast<unsigned long long>(frames), static_cast<unsigned long long>(video_frames),
              static_cast<unsigned long long>(meta_frames), static_cast<unsigned long long>(bytes),
              static_cast<unsigned long long>(missed), elapsed,
              first_frame_after ? last_frame_after - *first_frame_after : 0.0,
              first_frame_after ? std::to_string(*first_frame_after).c_str() : "null", peers.count(), cpu_seconds(),
              latency.json().c_str());
  std::fflush(stdout);
  return 0;
}

// The frames to send: synthetic payloads, or the access units of a file.
class FrameSource {
 public:
  static std::optional<FrameSource> open(const Options& options) {
    FrameSource source(options.frame_size);
    if (!options.file) return source;
    std::ifstream in(*options.file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "p2p-node: cannot read %s\n", options.file->c_str());
      return std::nullopt;
    }
    auto file = std::make_shared<std::vector<uint8_t>>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    source.units_ = p2p_node::split_access_units(*file, options.codec);
    source.file_ = std::move(file);
    if (source.units_.empty()) {
      std::fprintf(stderr, "p2p-node: no access unit found in %s\n", options.file->c_str());
      return std::nullopt;
    }
    return source;
  }

  rt::Bytes next() {
    if (units_.empty()) return synthetic_.next();
    auto unit = units_[made_++ % units_.size()];
    return rt::Bytes::from_owner(file_, unit.data(), unit.size());
  }

 private:
  explicit FrameSource(size_t frame_size) : synthetic_(frame_size) {}
  p2p_node::SyntheticPayloads synthetic_;
  // The file's bytes, shared by every payload made of them; units_ points into them.
  std::shared_ptr<const std::vector<uint8_t>> file_;
  std::vector<std::span<const uint8_t>> units_;
  uint64_t made_ = 0;
};

int send(NodeHandle& node, const Options& options) {
  // Opened first, so that a bad file ends the run before anything is published.
  auto source = FrameSource::open(options);
  if (!source) return 1;
  PeerCount peers(node.peer_notifications());
  // Declared before the publisher that takes it, so that it is destroyed after it. The loop reads
  // its counters back while sending.
  p2p::SendStats stats;
  p2p::FramePublisher publisher(node.frame_sender(), stats);
  if (options.wait_peer) {
    // Admissions taken here do not show up again in the send loop's update(); the publish_meta
    // call below comes after them. An interrupt during the wait leaves without a summary.
    while (peers.update() == 0) {
      if (g_interrupted.load()) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  uint64_t refused_meta = 0;
  p2p::VideoMeta meta;
  meta.codec = options.codec == p2p_node::Codec::H265 ? p2p::VideoCodec::H265 : p2p::VideoCodec::H264;
  meta.width = options.width;
  meta.height = options.height;
  if (!publisher.publish_meta(std::move(meta))) ++refused_meta;
  const auto start = Clock::now();
  // At 30 frames per second this is about 33.3 ms; the cast drops what is finer than the clock's
  // tick.
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / options.rate));
  auto next_frame = start;
  auto next_status = start + std::chrono::seconds(1);
  uint64_t sent_at_status = 0;
  // The publisher's own counter, not the number of passes through the loop, is what --frames is
  // compared with.
  auto sent = [&stats] { return stats.frames_sent.load(std::memory_order_relaxed); };
  uint64_t bytes = 0;
  while (!finished(options, sent(), start)) {
    // A peer that joins late gets the caps before its first frame.
    if (peers.update() > 0 && !publisher.peer_admitted()) ++refused_meta;
    const auto now = Clock::now();
    if (now < next_frame) {
      // Sleeps at most 50 ms at a time, so that even at one frame every ten seconds the loop soon
      // notices an interrupt or a newly admitted peer.
      std::this_thread::sleep_for(std::min<Clock::duration>(next_frame - now, std::chrono::milliseconds(50)));
      continue;
    }
    // Advances from the planned time, not from now: after a stall of 100 ms at 30 frames per
    // second, about three frames follow without a sleep, which holds the average rate.
    next_frame += period;
    auto payload = source->next();
    // The size has to be read before the payload is moved away. It is added whatever publish_frame
    // then does with the payload.
    bytes += payload.size();
    publisher.publish_frame(std::move(payload));
    if (!options.quiet && Clock::now() >= next_status) {
      std::printf("sent %llu (+%llu/s) peers %d\n", static_cast<unsigned long long>(sent()),
                  static_cast<unsigned long long>(sent() - sent_at_status), peers.count());
      std::fflush(stdout);
      sent_at_status = sent();
      next_status += std::chrono::seconds(1);
    }
  }
  // What the publisher dropped plus the metadata it refused. The summary's "dropped" is a separate
  // count, kept by the node.
  const uint64_t refused = stats.frames_dropped.load(std::memory_order_relaxed) + refused_meta;
  // Taken before the node stops, so that the time spent delivering the remaining frames is not
  // included.
  const double seconds = seconds_since(start);
  const int peers_at_end = peers.count();
  // Stopping delivers what was published to the admitted peers first; only then is the count of
  // frames handed to a connection final.
  node.stop();
  std::printf("{\"mode\":\"send\",\"frames\":%llu,\"written\":%llu,\"dropped\":%llu,\"bytes\":%llu,\"refused\":%llu,"
              "\"seconds\":%.3f,\"peers\":%d,\"cpu_seconds\":%.3f}\n",
              static_cast<unsigned long long>(sent()), static_cast<unsigned long long>(node.outgoing_frames_written()),
              static_cast<unsigned long long>(node.outgoing_frames_dropped()),
              static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(refused), seconds, peers_at_end,
              cpu_seconds());
  std::fflush(stdout);
  return 0;
}

// The line for a setting the node refused, named by the option that gave it.
std::string invalid_option_text(const p2p::LaunchError& error) {
  // A peer id's parse error says nothing the user can act on beyond which option it was.
  if (error.setting == "filtered-peer") return "invalid --filtered-peer";
  std::string option = error.setting;
  // Two settings are named differently from their options: listen-address is reported as --listen
  // and dial-address as --dial. Other names are used as they are.
  if (option == "dial-address") option = "dial";
  if (option == "listen-address") option = "listen";
  return "invalid --" + option + ": " + rt::describe(error.error);
}

}  // namespace

int main(int argc, char** argv) {
  // Recognised only as the sole argument, like --new-secret below; next to other arguments it
  // reaches parse, which rejects it.
  if (argc == 2 && std::strcmp(argv[1], "--peer-id") == 0) {
    // From standard input, so that the secret never shows in a process list.
    std::string line;
    std::getline(std::cin, line);
    const p2p::SecretText secret(line);
    // Overwrites the text in the line's buffer once the secret object is built. Unlike a plain
    // memset, sodium_memzero is not dropped by the compiler as a useless write.
    sodium_memzero(line.data(), line.size());
    const auto id = p2p::peer_id_of(secret);
    if (!id) {
      std::fprintf(stderr, "p2p-node: standard input holds no peer secret\n");
      return 2;
    }
    std::printf("%s\n", id->c_str());
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--new-secret") == 0) {
    // The user asked for a new key to hand to their devices: printing it is the point.
    const p2p::SecretText text = p2p::new_secret_text();
    // A view need not end in a zero byte, so the length is passed as the precision.
    std::printf("%.*s\n", static_cast<int>(text.view().size()), text.view().data());
    return 0;
  }
  auto options = parse(argc, argv);
  if (!options) {
    usage();
    return 2;
  }
  // Unlike an element's "log-config", a mistyped --log-config is an error the user sees at once, so the
  // tool installs its logger itself and the launch leaves it alone.
  if (auto installed = rt::log::install_global_stdout(options->log_config); !installed) {
    std::fprintf(stderr, "p2p-node: invalid --log-config: %s\n", describe(installed.error()).c_str());
    return 2;
  }

  p2p::NodeSettings settings{.group_secret = p2p::SecretText(options->group_secret),
                             .filtered_peer = options->filtered_peer,
                             .mdns = options->mdns,
                             .listen_address = options->listen,
                             .dial_addresses = options->dial};
  // Assigned only when given, so that the defaults of NodeSettings stand otherwise.
  if (options->peer_secret) settings.peer_secret = p2p::SecretText(*options->peer_secret);
  if (options->mdns_ttl) settings.mdns_ttl = *options->mdns_ttl;
  if (options->mdns_interval) settings.mdns_query_interval = *options->mdns_interval;
  settings.channel_capacity = options->channel_capacity;
  auto launched = p2p::launch_node(settings, "p2p-node");
  if (!launched) {
    const p2p::LaunchError& error = launched.error();
    // Status 2 stands for input the user can correct, as with parse errors; status 1 for a node
    // that failed to start.
    if (error.kind == p2p::LaunchError::Kind::InvalidSetting) {
      std::fprintf(stderr, "p2p-node: %s\n", invalid_option_text(error).c_str());
      return 2;
    }
    std::fprintf(stderr, "p2p-node: cannot start the node: %s\n", rt::describe(error.error).c_str());
    return 1;
  }
  NodeHandle& handle = launched->handle;
  // Until this point a signal has its default effect and ends the process. The handlers only store
  // a flag, since very little else is allowed inside a signal handler.
  std::signal(SIGINT, [](int) { g_interrupted.store(true); });
  std::signal(SIGTERM, [](int) { g_interrupted.store(true); });
  std::printf("peer id %s\n", handle.local_peer_id().to_base58().c_str());
  for (const auto& address : handle.listen_addresses(std::chrono::seconds(5)))
    std::printf("listening on %s/p2p/%s\n", address.to_string().c_str(), handle.local_peer_id().to_base58().c_str());
  std::fflush(stdout);
  const int status = options->send ? send(handle, *options) : receive(handle, *options);
  // On its normal path send has already stopped the node to get final counts, while receive and
  // the early returns of send have not, so stop() has to accept a second call.
  handle.stop();
  return status;
}
