// tamsel-host: drives the bridge through its C interface the way the engine does, and prints what
// comes back. Registers every callback, initialises, launches a description (or the default), prints
// one status line per second, stops after a time or a frame count, and can save the last frame as PNG.
// When the description has a p2psrc, the status lines and the closing summary also show what it
// received (bitrate, admitted peers). For a sender and a receiver on one machine, --stamp-send puts the
// send time into every access unit a p2psink takes and --latency reports, from those stamps, the latency
// to where the frames leave p2psrc.
#include <tamsel/tamsel.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "latency_meter.h"
#include "p2p_source_watch.h"
#include "png_writer.h"
#include "send_time_stamper.h"

namespace {

struct Options {
  int32_t debug_level = 1;
  std::string plugin_directory;
  std::vector<std::string> plugins;
  std::optional<std::string> description;
  std::optional<std::string> rtspsrc, rtpbin, rtpdepay, parser;
  std::optional<std::string> appsink = std::string("sink");
  double seconds = 10;  // 0: no time limit
  uint64_t frames = 0;  // 0: no frame limit
  std::optional<std::string> png_path;
  bool verbose = false;
  bool stamp_send = false;
  bool latency = false;
};

void usage() {
  std::fprintf(stderr,
               "usage: tamsel-host [options]\n"
               "  --debug-level N        GStreamer debug threshold (default 1)\n"
               "  --plugin-dir DIR       directory of plug-in files, with its trailing separator\n"
               "  --plugin NAME          plug-in name or file name under --plugin-dir (repeatable)\n"
               "  --description TEXT     launch description (default: the bridge's built-in one)\n"
               "  --rtspsrc NAME --rtpbin NAME --rtpdepay NAME --parser NAME   elements to hook\n"
               "  --appsink NAME         application sink to take frames from (default sink; \"\" for none)\n"
               "  --seconds S            stop after S seconds (default 10; 0: until interrupted)\n"
               "  --frames N             stop after N frames\n"
               "  --png PATH             write the last received frame (BGRA) as PNG\n"
               "  --verbose              also print every RTP header extension\n"
               "  --stamp-send           put the send time into every H.264 access unit a p2psink takes\n"
               "  --latency              report the latency of stamped frames where they leave p2psrc\n"
               "                         (sender and receiver on this machine only: one clock)\n");
}

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    static constexpr std::pair<const char*, bool Options::*> flags[] = {
        {"--verbose", &Options::verbose}, {"--stamp-send", &Options::stamp_send}, {"--latency", &Options::latency}};
    if (const auto* flag = std::find_if(std::begin(flags), std::end(flags), [&](const auto& f) { return arg == f.first; });
        flag != std::end(flags)) {
      options.*(flag->second) = true;
      continue;
    }
    if (arg == "--help" || !(v = value())) return std::nullopt;
    if (arg == "--debug-level") {
      options.debug_level = std::atoi(v->c_str());
    } else if (arg == "--plugin-dir") {
      options.plugin_directory = *v;
    } else if (arg == "--plugin") {
      options.plugins.push_back(*v);
    } else if (arg == "--description") {
      options.description = *v;
    } else if (arg == "--rtspsrc") {
      options.rtspsrc = *v;
    } else if (arg == "--rtpbin") {
      options.rtpbin = *v;
    } else if (arg == "--rtpdepay") {
      options.rtpdepay = *v;
    } else if (arg == "--parser") {
      options.parser = *v;
    } else if (arg == "--appsink") {
      options.appsink = v->empty() ? std::nullopt : v;
    } else if (arg == "--seconds") {
      options.seconds = std::atof(v->c_str());
    } else if (arg == "--frames") {
      options.frames = std::strtoull(v->c_str(), nullptr, 10);
    } else if (arg == "--png") {
      options.png_path = *v;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// The pointer belongs to the optional's string and is valid only while that string is alive and
// unchanged.
const char* or_null(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

// What the callbacks share with the main thread.
std::mutex print_mutex;
std::atomic<bool> verbose{false};
// Set only when a PNG is wanted, which spares on_texture a full copy of each frame otherwise.
std::atomic<bool> keep_last_frame{false};
// Written by the signal handler and polled by the main loop.
std::atomic<bool> interrupted{false};
std::atomic<uint64_t> frames_received{0};

// Guards last_frame. The frame counter is atomic and is changed outside this lock.
std::mutex frame_mutex;
std::condition_variable frame_arrived;
struct LastFrame {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> bytes;
} last_frame;

// The lock keeps lines from different threads whole, and the flush makes them appear at once even
// when stdout is a pipe or a file.
void print_line(const std::string& line) {
  std::lock_guard lock(print_mutex);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

// Building a std::string from a null pointer is undefined, so text from the bridge passes through
// here first.
std::string text_or_dash(const char* text) { return text != nullptr ? text : "-"; }

void on_log(const char* text) { print_line("log: " + text_or_dash(text)); }

// Copies the pixels under the lock, so size and bytes in last_frame belong to the same frame and
// do not depend on the bridge's buffer after the return. The counter goes up after the copy,
// whether or not the frame is kept.
void on_texture(int32_t width, int32_t height, const uint8_t* data, uint64_t size) {
  if (keep_last_frame.load()) {
    std::lock_guard lock(frame_mutex);
    last_frame.width = width;
    last_frame.height = height;
    last_frame.bytes.assign(data, data + size);
  }
  frames_received.fetch_add(1);
  frame_arrived.notify_all();
}

void on_bus_error(const char* source, const char* message) {
  print_line("bus error: " + text_or_dash(source) + ": " + text_or_dash(message));
}

void on_progress(const char* source, const char* code, const char* text, int32_t type) {
  print_line("progress: " + text_or_dash(source) + " " + text_or_dash(code) + " type " + std::to_string(type) + ": " +
             text_or_dash(text));
}

// The table follows GStreamer's numbering of GstState, from 0 for VOID_PENDING to 4 for PLAYING.
// Values outside it, such as 5 or -1, give "?" instead of reading past the array.
const char* state_name(int32_t state) {
  static const char* const names[] = {"VOID_PENDING", "NULL", "READY", "PAUSED", "PLAYING"};
  return state >= 0 && state <= 4 ? names[state] : "?";
}

void on_state_change(const char* source, int32_t old_state, int32_t new_state, int32_t pending) {
  print_line("state: " + text_or_dash(source) + " " + state_name(old_state) + " -> " + state_name(new_state) +
             " (pending " + state_name(pending) + ")");
}

void on_sdp(const char* sdp) { print_line("sdp:\n" + text_or_dash(sdp)); }

void on_extension(uint16_t bits, uint32_t word_length, const uint8_t*) {
  if (verbose.load()) {
    print_line("rtp header extension: bits " + std::to_string(bits) + ", " + std::to_string(word_length) + " words");
  }
}

void on_caps(const char* caps) { print_line("caps: " + text_or_dash(caps)); }

// Nothing to do per message: status_line reads the QoS figures through GetVideoStats.
void on_qos() {}

// Does no more than store a flag, since printing or locking is not allowed in a signal handler.
// The main loop sees it on its next pass.
void on_signal(int) { interrupted.store(true); }

// The p2psrc part of a status line: admitted peers, frames and bytes received, and the bitrate since
// the previous line. Main thread only.
class P2pStatus {
 public:
  // Keeps a reference, so the watch must outlive this object.
  explicit P2pStatus(const tamsel_host::P2pSourceWatch& watch) : watch_(watch) {}

  // Empty when the pipeline has no p2psrc.
  std::string line(double interval) {
    const auto stats = watch_.read();
    if (!stats) return "";
    // Bytes since the previous call, as kilobits per second: 250000 bytes in 1 s give 2000 kbit/s.
    // A zero interval gives 0 instead of a division by zero.
    const double kbits = interval > 0 ? (stats->bytes_received - bytes_at_last_line_) * 8.0 / 1000.0 / interval : 0;
    // Moves the starting point for the next call, so line() should be called once per status line.
    bytes_at_last_line_ = stats->bytes_received;
    char text[160];
    std::snprintf(text, sizeof(text), " p2p: peers=%u received=%llu bitrate=%.0fkbit/s", stats->admitted_peers,
                  static_cast<unsigned long long>(stats->frames_received), kbits);
    return text;
  }
  // Totals for the closing summary; empty when there is no p2psrc.
  std::string summary(double elapsed) const {
    // Uses the totals since the start and leaves bytes_at_last_line_ alone, so it does not disturb
    // the running bitrate.
    const auto stats = watch_.read();
    if (!stats) return "";
    char text[160];
    std::snprintf(text, sizeof(text), " p2p_frames=%llu p2p_bytes=%llu mean_bitrate=%.0fkbit/s peers=%u",
                  static_cast<unsigned long long>(stats->frames_received),
                  static_cast<unsigned long long>(stats->bytes_received),
                  elapsed > 0 ? stats->bytes_received * 8.0 / 1000.0 / elapsed : 0, stats->admitted_peers);
    return text;
  }

 private:
  const tamsel_host::P2pSourceWatch& watch_;
  uint64_t bytes_at_last_line_ = 0;
};

// A QoS message's count of processed or dropped buffers: "?" where the element left it unknown.
std::string qos_count(uint64_t count) {
  return count == std::numeric_limits<uint64_t>::max() ? "?" : std::to_string(count);
}

// The "qos:" part appears once a sink or decoder posted a QoS message (it does so for frames it
// drops as late); until then the figures would only be zeros. They are those of the last message.
std::string status_line(double elapsed, uint64_t frames, double fps) {
  const VideoStats stats = GetVideoStats();
  char line[512];
  std::snprintf(line, sizeof(line), "t=%.0fs frames=%llu fps=%.1f key=%d delta=%d playing=%d", elapsed,
                static_cast<unsigned long long>(frames), fps, stats.key_frames, stats.delta_frames,
                IsPlaying() ? 1 : 0);
  std::string out = line;
  if (stats.processed != 0 || stats.dropped != 0 || stats.running_time != 0) {
    std::snprintf(line, sizeof(line), " jitter=%.2fms running_time=%.3fs", static_cast<double>(stats.jitter) / 1e6,
                  static_cast<double>(stats.running_time) / 1e9);
    out += " qos: processed=" + qos_count(stats.processed) + " dropped=" + qos_count(stats.dropped) + line;
  }
  std::vector<uint8_t> rtp(4096);
  if (int32_t n = GetRtpStats(rtp.data(), static_cast<int32_t>(rtp.size())); n > 0) {
    out += " rtp: " + std::string(rtp.begin(), rtp.begin() + n);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> parsed = parse(argc, argv);
  if (!parsed) {
    usage();
    return 2;
  }
  const Options& options = *parsed;
  verbose.store(options.verbose);
  keep_last_frame.store(options.png_path.has_value());
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  SetLoggingDelegate(on_log);
  SetTextureCreationDelegate(on_texture);
  SetBusErrorDelegate(on_bus_error);
  SetBusProgressDelegate(on_progress);
  SetRtpHeaderExtensionDumpDelegate(on_extension);
  SetSdpDumpDelegate(on_sdp);
  SetStateChangeDelegate(on_state_change);
  SetQosDelegate(on_qos);
  SetCapsDumpDelegate(on_caps);
  print_line(std::string("tamsel ") + GetDllVersion());

  std::vector<const char*> plugin_names;
  for (const std::string& plugin : options.plugins) plugin_names.push_back(plugin.c_str());
  Initialize(options.debug_level, options.plugin_directory.c_str(), plugin_names.data(),
             static_cast<int32_t>(plugin_names.size()));
  const tamsel_host::P2pSourceWatch p2p_source;
  P2pStatus p2p_status(p2p_source);
  std::optional<tamsel_host::SendTimeStamper> stamper;
  if (options.stamp_send) stamper.emplace();
  std::optional<tamsel_host::LatencyMeter> latency;
  if (options.latency) latency.emplace();

  if (StartListening(or_null(options.description), or_null(options.rtspsrc), or_null(options.rtpbin),
                     or_null(options.rtpdepay), or_null(options.parser), or_null(options.appsink)) != 1) {
    print_line("StartListening failed");
    Deinitialize();
    return 1;
  }

  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  const auto end = options.seconds > 0 ? start + std::chrono::duration_cast<clock::duration>(
                                                     std::chrono::duration<double>(options.seconds))
                                       : clock::time_point::max();
  auto next_status = start + std::chrono::seconds(1);
  uint64_t frames_at_last_status = 0;
  auto last_status = start;
  while (!interrupted.load()) {
    const uint64_t frames = frames_received.load();
    if (options.frames != 0 && frames >= options.frames) break;
    const auto now = clock::now();
    if (now >= end) break;
    if (now >= next_status) {
      const double interval = std::chrono::duration<double>(now - last_status).count();
      const double fps = interval > 0 ? (frames - frames_at_last_status) / interval : 0;
      print_line(status_line(std::chrono::duration<double>(now - start).count(), frames, fps) +
                 p2p_status.line(interval) + (latency ? latency->interval_text() : ""));
      frames_at_last_status = frames;
      last_status = now;
      next_status += std::chrono::seconds(1);
    }
    std::unique_lock lock(frame_mutex);
    frame_arrived.wait_until(lock, std::min({next_status, end, clock::now() + std::chrono::milliseconds(100)}));
  }
  const double elapsed = std::chrono::duration<double>(clock::now() - start).count();
  const std::string p2p_summary = p2p_status.summary(elapsed) + (latency ? latency->summary_text() : "");
  StopListening();
  const uint64_t total = frames_received.load();
  print_line(status_line(elapsed, total, elapsed > 0 ? total / elapsed : 0));
  print_line("summary: frames=" + std::to_string(total) + " seconds=" + std::to_string(elapsed) +
             " mean_fps=" + std::to_string(elapsed > 0 ? total / elapsed : 0) + p2p_summary);

  int status = total > 0 || !options.appsink ? 0 : 1;
  if (options.png_path) {
    std::lock_guard lock(frame_mutex);
    if (last_frame.bytes.empty()) {
      print_line("no frame received, no PNG written");
      status = 1;
    } else if (std::string error = tamsel_host::write_bgra_png(*options.png_path, last_frame.width, last_frame.height,
                                                                last_frame.bytes);
               !error.empty()) {
      print_line("PNG not written: " + error);
      status = 1;
    } else {
      print_line("wrote " + *options.png_path + " (" + std::to_string(last_frame.width) + "x" +
                 std::to_string(last_frame.height) + ")");
    }
  }
  Deinitialize();
  return status;
}
