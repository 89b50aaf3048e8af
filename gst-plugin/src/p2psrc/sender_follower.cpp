/*
 * Chooses which sender's frames go on to the decoder and tells the caller what to do with each
 * frame. on_meta and on_video first apply queued disconnections, then update the remembered
 * senders, may change the followed one, and return through finish. senders_ holds what is known of
 * each sender, while following_ holds the current choice with its own copy of the metadata. A new
 * choice leaves its caps pending, and finish hands them out with the step being built. Other
 * threads reach only the locked queue of departed peers and the followed sender's text.
 */
#include "gst-plugin/src/p2psrc/sender_follower.h"

#include <utility>

#include "gst-plugin/src/p2psrc/video_caps.h"

namespace sorvane {
namespace {

using p2p::data_link::FrameOrigin;

// A frame without origin matches only the entry without a peer.
bool same_peer(const std::optional<netstack::PeerId>& peer, const FrameOrigin* origin) {
  if (origin == nullptr) return !peer;
  return peer && *peer == origin->peer_id;
}

}  // namespace

void SenderFollower::begin_run(FollowSettings settings) {
  settings_ = std::move(settings);
  senders_.clear();
  following_.reset();
  // With this cleared, the first sender of the run is passed from its first frame on instead of
  // waiting for a key frame.
  followed_before_ = false;
  std::lock_guard lock(shared_lock_);
  disconnected_.clear();
  any_disconnected_.store(false);
  followed_text_.clear();
}

void SenderFollower::peer_disconnected(const netstack::PeerId& peer) {
  std::lock_guard lock(shared_lock_);
  disconnected_.push_back(peer);
  // Set under the lock, after the push, so a raised flag means the queue already holds the peer.
  any_disconnected_.store(true, std::memory_order_release);
}

std::string SenderFollower::followed_sender() const {
  std::lock_guard lock(shared_lock_);
  return followed_text_;
}

SenderFollower::Sender* SenderFollower::find(const FrameOrigin* origin) {
  for (auto& sender : senders_)
    if (same_peer(sender.peer, origin)) return &sender;
  return nullptr;
}

// Adding or erasing an entry can move the others, so references and pointers into senders_ from
// before this call must not be used after it.
SenderFollower::Sender& SenderFollower::remember(const FrameOrigin* origin, uint64_t now_ns) {
  if (Sender* known = find(origin)) return *known;
  if (senders_.size() >= MAX_REMEMBERED_SENDERS) {
    auto oldest = senders_.end();
    for (auto it = senders_.begin(); it != senders_.end(); ++it) {
      // The followed sender is passed over however long it has been quiet. Peers are unique in the
      // list, so with 16 entries at least 15 candidates remain and oldest is a real entry.
      if (following_ && it->peer == following_->peer) continue;
      if (oldest == senders_.end() || it->last_seen_ns < oldest->last_seen_ns) oldest = it;
    }
    senders_.erase(oldest);
  }
  Sender sender;
  if (origin != nullptr) {
    sender.peer = origin->peer_id;
    sender.connection = origin->connection_id;
  }
  sender.last_seen_ns = now_ns;
  senders_.push_back(std::move(sender));
  return senders_.back();
}

bool SenderFollower::eligible(const std::optional<netstack::PeerId>& peer) const {
  return !settings_.sender || peer == settings_.sender;
}

bool SenderFollower::follows(const FrameOrigin* origin) const {
  return following_ && same_peer(following_->peer, origin);
}

// Needs strictly more than the timeout: at the default of 2000 ms, a gap of exactly 2 s is not
// silence. The comparison with last_seen_ns keeps the subtraction from wrapping when now_ns is
// earlier.
bool SenderFollower::silent(uint64_t now_ns) const {
  return following_ && settings_.timeout_ns > 0 && now_ns > following_->last_seen_ns &&
         now_ns - following_->last_seen_ns > settings_.timeout_ns;
}

void SenderFollower::follow(const Sender& sender, const p2p::VideoMeta& meta, uint64_t now_ns) {
  // Read before followed_before_ is set below; otherwise the first sender of a run would count as
  // a switch.
  const bool switched = followed_before_;
  Following next;
  next.peer = sender.peer;
  next.connection = sender.connection;
  next.meta = meta;
  next.framing = nal_framing_of(meta);
  // A sender followed from the start of a run starts with its metadata; one taken over mid-stream
  // must not hand the decoder a frame that depends on pictures it never saw.
  next.awaiting_key_frame = switched;
  next.last_seen_ns = now_ns;
  next.caps_pending = true;
  next.switched = switched;
  following_ = std::move(next);
  followed_before_ = true;
  if (switched) counters_.switches.fetch_add(1, std::memory_order_relaxed);
  std::string text = sender.peer ? sender.peer->to_base58() : std::string();
  std::lock_guard lock(shared_lock_);
  followed_text_ = std::move(text);
}

void SenderFollower::follow_next(uint64_t now_ns) {
  const Sender* best = nullptr;
  for (const auto& sender : senders_) {
    // Senders whose latest metadata named an unsupported codec have no meta and are passed over
    // here.
    if (!sender.meta || !eligible(sender.peer)) continue;
    if (best == nullptr || sender.last_seen_ns > best->last_seen_ns) best = &sender;
  }
  if (best != nullptr) follow(*best, *best->meta, now_ns);
}

void SenderFollower::handle_disconnections(uint64_t now_ns) {
  // Spares the common case the lock, as this runs for every frame.
  if (!any_disconnected_.load(std::memory_order_acquire)) return;
  std::vector<netstack::PeerId> gone;
  {
    std::lock_guard lock(shared_lock_);
    gone.swap(disconnected_);
    // Cleared under the same lock as the swap, so a peer added later raises the flag again and is
    // not lost.
    any_disconnected_.store(false);
  }
  bool lost_followed = false;
  for (const auto& peer : gone) {
    // Removed before follow_next runs, so a departed peer cannot be chosen again. The entry
    // without a peer never matches.
    std::erase_if(senders_, [&](const Sender& sender) { return sender.peer == peer; });
    if (following_ && following_->peer == peer) {
      following_.reset();
      lost_followed = true;
    }
  }
  if (!lost_followed) return;
  {
    std::lock_guard lock(shared_lock_);
    followed_text_.clear();
  }
  follow_next(now_ns);
}

// Requires following_ to be set; callers check follows first. Frames without origin count as
// connection 0.
void SenderFollower::seen(const FrameOrigin* origin, uint64_t now_ns, FollowStep& step) {
  following_->last_seen_ns = now_ns;
  const netstack::ConnectionId connection = origin != nullptr ? origin->connection_id : 0;
  if (connection == following_->connection) return;
  // The same sender on a new connection numbers its frames from a new start.
  following_->connection = connection;
  step.restart = true;
}

// Each step passes here once, so a restart is counted once even when a switch and a new connection
// coincide. Pending caps go out with whatever frame comes next: after a disconnection, a step with
// the verdict OtherSender can still carry caps and restart.
FollowStep SenderFollower::finish(FollowStep step) {
  if (following_ && following_->caps_pending) {
    following_->caps_pending = false;
    step.caps = following_->meta;
    step.caps_of_last_run = following_->caps_of_last_run;
    step.switched = following_->switched;
    if (following_->switched) step.restart = true;
  }
  if (step.restart) counters_.buffer_restarts.fetch_add(1, std::memory_order_relaxed);
  // Remembers caps as they are handed out; a later run may start from them.
  if (step.caps) last_meta_ = *step.caps;
  return step;
}

FollowStep SenderFollower::on_meta(const FrameOrigin* origin, p2p::VideoMeta meta, uint64_t now_ns) {
  handle_disconnections(now_ns);
  FollowStep step;
  Sender& sender = remember(origin, now_ns);
  sender.last_seen_ns = now_ns;
  if (origin != nullptr) sender.connection = origin->connection_id;
  if (!has_caps_for(meta.codec)) {
    counters_.unsupported_codecs.fetch_add(1, std::memory_order_relaxed);
    step.verdict = FollowStep::Verdict::UnsupportedCodec;
    step.first_unsupported = !sender.unsupported;
    step.unsupported_codec = static_cast<uint32_t>(meta.codec);
    sender.unsupported = true;
    // Must come before follow_next, which would otherwise pick this same sender again by its old
    // metadata.
    sender.meta.reset();
    if (follows(origin)) {
      following_.reset();
      {
        std::lock_guard lock(shared_lock_);
        followed_text_.clear();
      }
      follow_next(now_ns);
    }
    return finish(std::move(step));
  }
  sender.unsupported = false;
  sender.meta = meta;
  if (follows(origin)) {
    seen(origin, now_ns, step);
    following_->framing = nal_framing_of(meta);
    // Stored before finish, which replaces step.caps with this copy when caps are still pending
    // from a switch.
    following_->meta = meta;
    step.caps = std::move(meta);
    step.verdict = FollowStep::Verdict::MetaApplied;
    return finish(std::move(step));
  }
  // Silence is noticed only here and in on_video, when a frame of another sender arrives; no timer
  // runs.
  if (eligible(sender.peer) && (!following_ || silent(now_ns))) {
    follow(sender, meta, now_ns);
    step.verdict = FollowStep::Verdict::MetaApplied;
    return finish(std::move(step));
  }
  step.verdict = FollowStep::Verdict::MetaKept;
  return finish(std::move(step));
}

FollowStep SenderFollower::on_video(const FrameOrigin* origin, std::span<const uint8_t> payload, uint64_t now_ns) {
  handle_disconnections(now_ns);
  FollowStep step;
  Sender* sender = find(origin);
  if (sender != nullptr) {
    // Also done for senders not followed, because follow_next prefers the one heard from last.
    sender->last_seen_ns = now_ns;
    if (origin != nullptr) sender->connection = origin->connection_id;
  }
  // The same rule as eligible, applied to the origin because the sender may not be remembered yet.
  const bool may_follow = !settings_.sender || (origin != nullptr && origin->peer_id == *settings_.sender);
  if (!follows(origin) && may_follow && (!following_ || silent(now_ns))) {
    if (sender != nullptr && sender->meta) {
      // Taking over from a silent sender needs metadata of its own; the last run's description is
      // used only before the run has followed anyone.
      follow(*sender, *sender->meta, now_ns);
    } else if (!following_ && !followed_before_ && last_meta_) {
      // The first sender of a run that sends no metadata of its own is taken to send the stream the
      // last run described.
      Sender& adopted = remember(origin, now_ns);
      adopted.meta = *last_meta_;
      follow(adopted, *last_meta_, now_ns);
      // Set after follow, which builds a fresh Following, and before finish copies it into the
      // step.
      following_->caps_of_last_run = true;
    }
  }
  if (follows(origin)) {
    seen(origin, now_ns, step);
    // While waiting, frames still renew last_seen_ns through seen, so a sender between key frames
    // does not count as silent.
    if (following_->awaiting_key_frame) {
      if (!is_key_frame(following_->meta.codec, following_->framing, payload)) {
        counters_.before_key_frame_drops.fetch_add(1, std::memory_order_relaxed);
        step.verdict = FollowStep::Verdict::BeforeKeyFrame;
        return finish(std::move(step));
      }
      following_->awaiting_key_frame = false;
    }
    step.verdict = FollowStep::Verdict::Pass;
    return finish(std::move(step));
  }
  // Nothing is counted here: the sender could be followed but has no usable metadata. With a named
  // sender set, frames of others fall through to the counted drop even while nobody is followed.
  if (!following_ && may_follow) {
    step.verdict = FollowStep::Verdict::NoCaps;
    return finish(std::move(step));
  }
  counters_.other_sender_drops.fetch_add(1, std::memory_order_relaxed);
  step.verdict = FollowStep::Verdict::OtherSender;
  return finish(std::move(step));
}

}  // namespace sorvane
