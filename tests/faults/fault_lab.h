#pragma once
// A sender and a receiver p2p-node on two namespaces that reach each other only through udp-relay in
// a third (the hub of a star LAN, which does not route between its links), and the checks the fault
// tests share: the access units of a test stream, and what the receiver wrote of them.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "netstack/identity/keypair.h"
#include "netstack/identity/peer_id.h"
#include "runtime/expected.h"
#include "tests/netns/netns_lab.h"
#include "tests/support/child_process.h"

namespace faults {

using test_support::ChildProcess;
using test_support::Clock;

// A short H.264 Annex-B stream made with GStreamer (x264) in the working directory, and its access
// units. Made once per run.
struct TestStream {
  std::filesystem::path file;
  std::vector<std::vector<uint8_t>> units;
};
// The stream, or why it cannot be made here (no gst-launch-1.0 or x264enc).
const rt::Expected<TestStream, std::string>& test_stream();

// The access units in a file p2p-node --output wrote (empty when it does not exist yet).
std::vector<std::vector<uint8_t>> read_units(const std::filesystem::path& file);

// The access units of a file of AVC access units written back to back: length-prefixed NAL units, a
// unit starting at each access unit delimiter (as x264enc aud=true writes them).
std::vector<std::vector<uint8_t>> read_avc_units(const std::filesystem::path& file);

// The first unit of `received` that is byte-identical to no sent unit (each sent unit matches at most
// once), or nothing when every one is. Order is not checked: frames travel on streams of their own and
// may overtake each other. `last_match` gets the highest index in `sent` that was matched.
std::optional<size_t> first_unmatched(const std::vector<std::vector<uint8_t>>& received,
                                      const std::vector<std::vector<uint8_t>>& sent, size_t& last_match);

// Which node dials: through the relay, the dialler reaches the other node's fixed port.
enum class Dialler { Sender, Receiver };

// A node identity with its peer id.
struct Identity {
  netstack::Keypair keypair = netstack::Keypair::generate();
  std::string peer() const { return netstack::PeerId::from_public_key(keypair.public_key()).to_base58(); }
};

// The namespaces, the relay, the nodes and a scratch directory; all removed on destruction. One thread.
class FaultLab {
 public:
  static rt::Expected<std::unique_ptr<FaultLab>, std::string> create(Dialler dialler);
  ~FaultLab();

  // Starts udp-relay with these impairment options and waits until it listens.
  rt::Expected<std::unique_ptr<ChildProcess>, std::string> start_relay(const std::vector<std::string>& impairments);
  // A receiver writing to output(); waits until it listens.
  rt::Expected<std::unique_ptr<ChildProcess>, std::string> start_receiver(const std::vector<std::string>& extra = {});
  // A sender of test_stream() under `identity`; waits until it listens.
  rt::Expected<std::unique_ptr<ChildProcess>, std::string> start_sender(const Identity& identity,
                                                                       const std::vector<std::string>& extra = {});
  // A sender of p2p-node's synthetic frames, which carry the send time the receiver's latency figures
  // come from; `extra` sets their size and rate. Waits until it listens.
  rt::Expected<std::unique_ptr<ChildProcess>, std::string> start_synthetic_sender(
      const Identity& identity, const std::vector<std::string>& extra = {});

  // The same two ends as GStreamer pipelines (gst-launch-1.0 -v with the plug-in in `plugin_dir`):
  //   receiver: p2psrc <properties> ! tee ! filesink output()  (queue ! h264parse ! avdec_h264 !
  //             fpsdisplaysink, which prints "rendered: N" every 250 ms)
  //   sender:   videotestsrc pattern=`pattern` ! x264enc (AVC, an access unit delimiter in each unit, a key frame every
  //             second) ! tee ! p2psink  (queue ! filesink `sent`)
  // Both files hold the access units as they crossed the link, back to back (see read_avc_units).
  // Each waits until its pipeline is playing; the receiver listens on the fixed port the relay
  // forwards to, and the sender dials it through the relay.
  rt::Expected<std::unique_ptr<ChildProcess>, std::string> start_receiving_pipeline(
      const std::filesystem::path& plugin_dir, const std::vector<std::string>& properties = {});
  rt::Expected<std::unique_ptr<ChildProcess>, std::string> start_sending_pipeline(
      const std::filesystem::path& plugin_dir, const Identity& identity, const std::filesystem::path& sent,
      const std::string& pattern = "ball");

  const std::filesystem::path& directory() const { return directory_; }
  const std::filesystem::path& output() const { return output_; }
  uintmax_t output_size() const;
  const Identity& receiver_identity() const { return receiver_; }
  const Identity& first_sender_identity() const { return sender_; }

 private:
  FaultLab() = default;
  std::vector<std::string> node_command(const Identity& identity, const std::string& listen_host, bool listens_fixed,
                                        std::vector<std::string> extra) const;
  rt::Expected<std::unique_ptr<ChildProcess>, std::string> start_sending_node(const Identity& identity,
                                                                             std::vector<std::string> args);

  std::unique_ptr<netns::StarLan> lan_;
  Dialler dialler_ = Dialler::Sender;
  std::string group_secret_;
  Identity receiver_;
  Identity sender_;
  std::filesystem::path directory_;
  std::filesystem::path output_;
};

// The first JSON line among `lines` (p2p-node's and udp-relay's summary), or null.
nlohmann::json summary_of(const std::vector<std::string>& lines);

}  // namespace faults
