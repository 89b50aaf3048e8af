#include "tests/faults/fault_lab.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>

#include "p2p/src/keys/keys.h"
#include "tools/node/annexb.h"

namespace faults {
namespace {

using namespace std::chrono_literals;

// The relay listens on the first port in the hub; the second is the fixed port of the end that is
// dialled.
constexpr const char* RELAY_PORT = "9000";
constexpr const char* NODE_PORT = "9001";

// A file that cannot be opened gives an empty vector and no error, since the iterators then start
// at their end.
std::vector<uint8_t> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

rt::Expected<TestStream, std::string> make_test_stream() {
  // A file of this program's own in the working directory (the build tree under ctest): x264 does not
  // encode the same pictures to the same bytes every time, and a sender must send exactly the units this
  // program compares with, whatever other fault-test programs encode beside it.
  TestStream stream{std::filesystem::current_path() / ("fault-test-stream-" + std::to_string(getpid()) + ".h264"), {}};
  // 300 pictures of a moving ball: every access unit differs from the others.
  auto made = test_support::run_process(
      {"gst-launch-1.0", "-q", "videotestsrc", "num-buffers=300", "pattern=ball", "!",
       "video/x-raw,width=320,height=240,framerate=30/1", "!", "x264enc", "tune=zerolatency", "speed-preset=ultrafast",
       "key-int-max=30", "bitrate=1000", "aud=true", "!", "video/x-h264,stream-format=byte-stream,alignment=au", "!",
       "filesink", "location=" + stream.file.string()},
      60s);
  if (!made || !made->exited || made->exit_code != 0)
    return rt::unexpected("cannot encode a test stream with gst-launch-1.0 and x264enc: " +
                          (made ? made->err : made.error()));
  stream.units = read_units(stream.file);
  if (stream.units.size() < 100) return rt::unexpected(std::string("the test stream has too few access units"));
  return stream;
}

// Removes the program's test stream when the program ends.
struct RemovedAtExit {
  std::filesystem::path file;
  ~RemovedAtExit() {
    std::error_code ignored;
    if (!file.empty()) std::filesystem::remove(file, ignored);
  }
};

}  // namespace

const rt::Expected<TestStream, std::string>& test_stream() {
  static const auto stream = make_test_stream();
  static const RemovedAtExit removed{stream ? stream->file : std::filesystem::path{}};
  return stream;
}

std::vector<std::vector<uint8_t>> read_units(const std::filesystem::path& file) {
  const auto bytes = read_file(file);
  std::vector<std::vector<uint8_t>> units;
  // Each unit is copied into a vector of its own, because `bytes` ends with this function.
  for (auto unit : p2p_node::split_access_units(bytes, p2p_node::Codec::H264)) units.emplace_back(unit.begin(), unit.end());
  return units;
}

// Walks the file one NAL unit at a time, opening a new access unit at a delimiter and appending
// everything else to the current one. The length prefixes stay in the result, so units from two
// such files can be compared byte for byte.
std::vector<std::vector<uint8_t>> read_avc_units(const std::filesystem::path& file) {
  constexpr uint8_t ACCESS_UNIT_DELIMITER = 9;
  const auto bytes = read_file(file);
  std::vector<std::vector<uint8_t>> units;
  size_t at = 0;
  // Four length bytes and at least the NAL header byte must remain, since both are read below.
  while (at + 5 <= bytes.size()) {
    // The length is big-endian: 00 00 01 02 gives 258. Each shifted byte is widened first, as a
    // top byte of 128 or more would run into the sign bit of an int.
    const size_t length = (size_t{bytes[at]} << 24) | (size_t{bytes[at + 1]} << 16) | (size_t{bytes[at + 2]} << 8) |
                          bytes[at + 3];
    // A unit cut short by a stop ends the file.
    if (length == 0 || at + 4 + length > bytes.size()) break;
    // The low five bits of the header byte are the H.264 NAL type, so 0x09 and 0x29 both count as
    // a delimiter. The empty() test opens a unit for a file that starts with something else, which
    // back() below relies on.
    if ((bytes[at + 4] & 0x1f) == ACCESS_UNIT_DELIMITER || units.empty()) units.emplace_back();
    units.back().insert(units.back().end(), bytes.begin() + at, bytes.begin() + at + 4 + length);
    at += 4 + length;
  }
  return units;
}

// Searches `sent` from the start for each received unit and takes the first equal one not yet
// used. With sent A, B, A and received A, A, A the matches are 0 and 2, and the result is index 2.
// `last_match` is only ever raised, so the caller must set it beforehand; on a mismatch it keeps
// the highest match so far.
std::optional<size_t> first_unmatched(const std::vector<std::vector<uint8_t>>& received,
                                      const std::vector<std::vector<uint8_t>>& sent, size_t& last_match) {
  std::vector<bool> used(sent.size(), false);
  for (size_t i = 0; i < received.size(); ++i) {
    size_t match = 0;
    while (match < sent.size() && (used[match] || sent[match] != received[i])) ++match;
    if (match == sent.size()) return i;
    used[match] = true;
    last_match = std::max(last_match, match);
  }
  return std::nullopt;
}

// Parsing runs without exceptions: a line that opens with a brace but is not valid JSON gives a
// discarded value. Neither that nor null is an object, so is_object() tells both from a summary.
nlohmann::json summary_of(const std::vector<std::string>& lines) {
  for (const auto& line : lines)
    if (line.starts_with("{")) return nlohmann::json::parse(line, nullptr, false);
  return nullptr;
}

rt::Expected<std::unique_ptr<FaultLab>, std::string> FaultLab::create(Dialler dialler) {
  auto lan = netns::StarLan::create(2);
  if (!lan) return rt::unexpected(lan.error());
  // The constructor is private, out of reach of make_unique. From here on an early return destroys
  // the lab together with the LAN it already holds.
  std::unique_ptr<FaultLab> lab(new FaultLab());
  lab->lan_ = std::move(*lan);
  lab->dialler_ = dialler;
  lab->group_secret_ = p2p::secret_text(netstack::Keypair::generate());
  // mkdtemp writes the chosen name over the six X characters, so this has to be a writable array.
  char pattern[] = "/tmp/fault-lab-XXXXXX";
  if (!::mkdtemp(pattern)) return rt::unexpected(std::string("cannot make a temporary directory"));
  lab->directory_ = pattern;
  lab->output_ = lab->directory_ / "received.h264";
  return lab;
}

FaultLab::~FaultLab() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(directory_, ignored);
}

uintmax_t FaultLab::output_size() const {
  std::error_code missing;
  const auto size = std::filesystem::file_size(output_, missing);
  // On failure file_size returns the largest uintmax_t, which would look like a huge output to a
  // caller waiting for growth, so a missing file counts as 0.
  return missing ? 0 : size;
}

rt::Expected<std::unique_ptr<ChildProcess>, std::string> FaultLab::start_relay(
    const std::vector<std::string>& impairments) {
  // The dialler's link carries the relay's listening address; the other node listens on its spoke.
  const auto& near = lan_->link(dialler_ == Dialler::Sender ? 1 : 2);
  // With Dialler::Sender the relay listens on link 1's hub address at port 9000 and forwards to
  // link 2's spoke address at port 9001; with Dialler::Receiver the links swap.
  const auto& far = lan_->link(dialler_ == Dialler::Sender ? 2 : 1);
  std::vector<std::string> argv = {UDP_RELAY_PATH, "--listen", near.hub_address + ":" + RELAY_PORT, "--forward",
                                   far.spoke_address + ":" + NODE_PORT};
  argv.insert(argv.end(), impairments.begin(), impairments.end());
  return ChildProcess::start_and_wait(argv, lan_->hub(), "relay listening on");
}

// `listens_fixed` is set for the end that is dialled and gives it the port the relay forwards to.
// The dialling end gets port 0, which lets the system choose, as nothing needs to know its port in
// advance.
std::vector<std::string> FaultLab::node_command(const Identity& identity, const std::string& listen_host,
                                                bool listens_fixed, std::vector<std::string> extra) const {
  std::vector<std::string> argv = {P2P_NODE_PATH,
                                   "--group-secret",
                                   group_secret_,
                                   "--peer-secret",
                                   p2p::secret_text(identity.keypair),
                                   "--no-mdns",
                                   "--listen",
                                   "/ip4/" + listen_host + "/udp/" + (listens_fixed ? NODE_PORT : "0") + "/quic-v1"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

rt::Expected<std::unique_ptr<ChildProcess>, std::string> FaultLab::start_receiver(const std::vector<std::string>& extra) {
  // Room for two seconds of frames: the faults are the link's, and a reader the scheduler leaves aside
  // for a moment on a loaded machine must not lose frames to its channel.
  std::vector<std::string> args = {"--output", output_.string(), "--seconds", "120", "--channel-capacity", "100"};
  // The dialled address ends in the peer id of `sender_`, so when the receiver dials, the sender
  // has to be started under first_sender_identity().
  if (dialler_ == Dialler::Receiver)
    args.insert(args.end(), {"--dial", "/ip4/" + lan_->link(2).hub_address + "/udp/" + RELAY_PORT + "/quic-v1/p2p/" +
                                           sender_.peer()});
  args.insert(args.end(), extra.begin(), extra.end());
  return ChildProcess::start_and_wait(node_command(receiver_, lan_->link(2).spoke_address, dialler_ == Dialler::Sender, args),
                        lan_->spoke(2), "listening on");
}

rt::Expected<std::unique_ptr<ChildProcess>, std::string> FaultLab::start_sender(const Identity& identity,
                                                                               const std::vector<std::string>& extra) {
  // The first use may run the encoder and take a while; a failure is returned before any node
  // starts.
  const auto& stream = test_stream();
  if (!stream) return rt::unexpected(stream.error());
  std::vector<std::string> args = {"--send", "--file", stream->file.string(), "--width", "320", "--height", "240"};
  args.insert(args.end(), extra.begin(), extra.end());
  return start_sending_node(identity, std::move(args));
}

rt::Expected<std::unique_ptr<ChildProcess>, std::string> FaultLab::start_synthetic_sender(
    const Identity& identity, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--send"};
  args.insert(args.end(), extra.begin(), extra.end());
  return start_sending_node(identity, std::move(args));
}

rt::Expected<std::unique_ptr<ChildProcess>, std::string> FaultLab::start_sending_node(const Identity& identity,
                                                                                     std::vector<std::string> args) {
  // `receiver_` stays the same for the lab's lifetime, so a sender restarted under another
  // identity can still dial the same address.
  if (dialler_ == Dialler::Sender)
    args.insert(args.end(), {"--dial", "/ip4/" + lan_->link(1).hub_address + "/udp/" + RELAY_PORT + "/quic-v1/p2p/" +
                                           receiver_.peer()});
  return ChildProcess::start_and_wait(node_command(identity, lan_->link(1).spoke_address, dialler_ == Dialler::Receiver, args),
                        lan_->spoke(1), "listening on");
}

// Takes the dialled role whatever `dialler_` holds: it listens on the fixed port and gets no dial
// address. The relay forwards to it only in a lab created with Dialler::Sender.
rt::Expected<std::unique_ptr<ChildProcess>, std::string> FaultLab::start_receiving_pipeline(
    const std::filesystem::path& plugin_dir, const std::vector<std::string>& properties) {
  std::vector<std::string> argv = {"env",
                                   "GST_PLUGIN_PATH=" + plugin_dir.string(),
                                   "gst-launch-1.0",
                                   "-v",
                                   "p2psrc",
                                   "group-secret=" + group_secret_,
                                   "peer-secret=" + p2p::secret_text(receiver_.keypair),
                                   "mdns=false",
                                   "listen-address=/ip4/" + lan_->link(2).spoke_address + "/udp/" + NODE_PORT +
                                       "/quic-v1"};
  // These must come before the first "!", where gst-launch still reads them as properties of
  // p2psrc.
  argv.insert(argv.end(), properties.begin(), properties.end());
  // The file branch has no queue: a payload is written before the decoding branch sees it.
  for (const char* part : {"!", "tee", "name=t", "!", "filesink", "buffer-mode=unbuffered", "async=false"})
    argv.push_back(part);
  argv.push_back("location=" + output_.string());
  // "t." starts the second branch of the tee, and the queue gives it a thread of its own. The sink
  // counts frames without showing them and, with sync off, does not hold them back to their
  // timestamps.
  for (const char* part : {"t.", "!", "queue", "!", "h264parse", "!", "avdec_h264", "!", "fpsdisplaysink",
                           "video-sink=fakesink", "text-overlay=false", "sync=false", "fps-update-interval=250"})
    argv.push_back(part);
  return ChildProcess::start_and_wait(argv, lan_->spoke(2), "Setting pipeline to PLAYING");
}

// Takes the dialling role whatever `dialler_` holds, so it too needs a lab created with
// Dialler::Sender. The tee sends the same encoded units to p2psink and to `sent`, which makes that
// file the reference for what the receiver writes.
rt::Expected<std::unique_ptr<ChildProcess>, std::string> FaultLab::start_sending_pipeline(
    const std::filesystem::path& plugin_dir, const Identity& identity, const std::filesystem::path& sent,
    const std::string& pattern) {
  std::vector<std::string> argv = {
      "env", "GST_PLUGIN_PATH=" + plugin_dir.string(), "gst-launch-1.0", "-q", "videotestsrc", "is-live=true",
      "pattern=" + pattern, "!", "video/x-raw,width=320,height=240,framerate=30/1", "!", "x264enc", "tune=zerolatency",
      "speed-preset=ultrafast", "key-int-max=30", "bitrate=1000", "aud=true", "!",
      "video/x-h264,stream-format=avc,alignment=au", "!", "tee", "name=t", "!", "queue", "!", "p2psink",
      "group-secret=" + group_secret_, "peer-secret=" + p2p::secret_text(identity.keypair), "mdns=false",
      "listen-address=/ip4/" + lan_->link(1).spoke_address + "/udp/0/quic-v1",
      "dial-addresses=/ip4/" + lan_->link(1).hub_address + "/udp/" + RELAY_PORT + "/quic-v1/p2p/" + receiver_.peer(),
      "t.", "!", "queue", "!", "filesink", "buffer-mode=unbuffered", "location=" + sent.string()};
  auto child = ChildProcess::start(argv, {.netns = lan_->spoke(1)});
  if (!child) return rt::unexpected(child.error());
  // Quiet: nothing to wait for but the file the encoder starts writing once the pipeline plays.
  const auto deadline = Clock::now() + 30s;
  std::error_code missing;
  // file_size sets `missing` before it is tested, so the loop goes on while the file is absent or
  // empty. Content left at `sent` by an earlier run could end the wait at once, so the path should
  // be a fresh one.
  while (std::filesystem::file_size(sent, missing) == 0 || missing) {
    if (Clock::now() > deadline) return rt::unexpected("the sending pipeline never wrote " + sent.string());
    std::this_thread::sleep_for(20ms);
  }
  return std::move(*child);
}

}  // namespace faults
