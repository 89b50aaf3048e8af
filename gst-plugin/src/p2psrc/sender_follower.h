#pragma once
// Which sender p2psrc follows when several send to it: the one the "sender" property names, or else
// the first whose metadata it applies; on that sender's departure or silence, the next one whose
// metadata is known, starting at its next key frame.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gst-plugin/src/p2psrc/key_frame.h"
#include "p2p/frame_origin.h"
#include "p2p/video_meta.h"

namespace sorvane {

// Senders remembered at once, the followed one included. A group has a handful of senders; a peer
// could make up more identities, so beyond this many the one heard from least recently is forgotten,
// its metadata with it.
inline constexpr size_t MAX_REMEMBERED_SENDERS = 16;

// Default of "sender-timeout": a followed sender silent this long gives way to the next one.
inline constexpr uint32_t DEFAULT_SENDER_TIMEOUT_MS = 2000;

// What a run follows: the named sender only (none: any), and the silence after which another sender
// is followed (0: never).
struct FollowSettings {
  std::optional<netstack::PeerId> sender;
  uint64_t timeout_ns = uint64_t{DEFAULT_SENDER_TIMEOUT_MS} * 1'000'000;
};

// Counters of one element instance. Any thread; each counter is atomic on its own.
struct FollowCounters {
  std::atomic<uint64_t> other_sender_drops{0};      // video frames of senders not followed
  std::atomic<uint64_t> before_key_frame_drops{0};  // frames of a newly followed sender before its key frame
  std::atomic<uint64_t> switches{0};                // times another sender was followed in place of one
  std::atomic<uint64_t> unsupported_codecs{0};      // metadata frames naming a codec without caps
  std::atomic<uint64_t> buffer_restarts{0};         // reordering buffer cleared: new sender or connection
};

// What the element does with one frame, in this order: set `caps`, clear the reordering buffer when
// `restart`, then act on `verdict`. A value; streaming thread.
struct FollowStep {
  enum class Verdict {
    Pass,              // a video frame of the followed sender: push it
    NoCaps,            // a video frame while no sender with metadata is followed: drop it silently
    OtherSender,       // a video frame of a sender not followed: dropped and counted
    BeforeKeyFrame,    // the followed sender's frame before its first key frame: dropped and counted
    MetaApplied,       // the followed sender's metadata: its caps are in `caps`
    MetaKept,          // another sender's metadata: remembered, the caps stay
    UnsupportedCodec,  // metadata with a codec without caps: the sender is skipped
  };
  Verdict verdict = Verdict::NoCaps;
  std::optional<p2p::VideoMeta> caps;  // set these caps before anything else
  bool caps_of_last_run = false;       // `caps` are the last run's, for a sender that sent none yet
  bool restart = false;
  bool switched = false;               // another sender is followed from this frame on
  bool first_unsupported = false;      // UnsupportedCodec, the first time for this sender: warn
  uint32_t unsupported_codec = 0;      // UnsupportedCodec: the codec number the metadata named
};

// The element's choice of sender. Streaming thread only, apart from peer_disconnected and
// followed_sender (any thread; internally locked) and the counters (atomic). begin_run comes from
// the state-change thread before the run's streaming thread starts.
class SenderFollower {
 public:
  explicit SenderFollower(FollowCounters& counters) : counters_(counters) {}

  // Forgets the senders of the last run; its last applied metadata stays, for a sender that does
  // not send its own again.
  void begin_run(FollowSettings settings);

  // `origin` is null for a frame that names no sender; all such frames count as one sender.
  FollowStep on_meta(const p2p::data_link::FrameOrigin* origin, p2p::VideoMeta meta, uint64_t now_ns);
  FollowStep on_video(const p2p::data_link::FrameOrigin* origin, std::span<const uint8_t> payload, uint64_t now_ns);

  // The peer's last connection closed; acted on with the next frame.
  void peer_disconnected(const netstack::PeerId& peer);

  // The followed sender's peer id, "" when none.
  std::string followed_sender() const;

 private:
  struct Sender {
    std::optional<netstack::PeerId> peer;  // none for frames without origin
    netstack::ConnectionId connection = 0;
    std::optional<p2p::VideoMeta> meta;    // its last metadata with a supported codec
    bool unsupported = false;              // its last metadata named a codec without caps
    uint64_t last_seen_ns = 0;
  };
  struct Following {
    std::optional<netstack::PeerId> peer;
    netstack::ConnectionId connection = 0;
    p2p::VideoMeta meta;
    NalFraming framing;
    bool awaiting_key_frame = false;
    uint64_t last_seen_ns = 0;
    // Owed to the next step: the caps and a cleared reordering buffer.
    bool caps_pending = false;
    bool caps_of_last_run = false;
    bool switched = false;
  };

  Sender* find(const p2p::data_link::FrameOrigin* origin);
  Sender& remember(const p2p::data_link::FrameOrigin* origin, uint64_t now_ns);
  bool eligible(const std::optional<netstack::PeerId>& peer) const;
  bool follows(const p2p::data_link::FrameOrigin* origin) const;
  bool silent(uint64_t now_ns) const;
  void follow(const Sender& sender, const p2p::VideoMeta& meta, uint64_t now_ns);
  // Follows the eligible sender with metadata heard from most recently, if any.
  void follow_next(uint64_t now_ns);
  void handle_disconnections(uint64_t now_ns);
  void seen(const p2p::data_link::FrameOrigin* origin, uint64_t now_ns, FollowStep& step);
  FollowStep finish(FollowStep step);

  FollowCounters& counters_;
  FollowSettings settings_;
  std::vector<Sender> senders_;  // at most MAX_REMEMBERED_SENDERS
  std::optional<Following> following_;
  bool followed_before_ = false;  // a sender was followed in this run: later ones start at a key frame
  std::optional<p2p::VideoMeta> last_meta_;  // kept across runs

  mutable std::mutex shared_lock_;
  std::vector<netstack::PeerId> disconnected_;  // under shared_lock_
  std::atomic<bool> any_disconnected_{false};
  std::string followed_text_;  // under shared_lock_
};

}  // namespace sorvane
