// The plug-in's own pipelines, p2psink to p2psrc, whose only path is a UDP relay reached by its static
// address with discovery off: every access unit intact through loss, reordering and duplicates;
// decoded pictures back soon after a blackhole ends, after the sender restarts under a new identity,
// and after the followed sender of two stops; never two senders' streams interleaved.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/faults/fault_lab.h"

namespace faults {
namespace {

using namespace std::chrono_literals;

#define SKIP_WITHOUT_LAB()                                                                                 \
  do {                                                                                                     \
    if (auto reason = netns::unavailable_reason()) GTEST_SKIP() << *reason;                                \
    if (!test_stream()) GTEST_SKIP() << test_stream().error();                                             \
    if (std::system("gst-inspect-1.0 avdec_h264 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no avdec_h264"; \
  } while (false)

// The decoded-picture count a receiving pipeline prints, read as its lines arrive.
class RenderedPictures {
 public:
  explicit RenderedPictures(ChildProcess& receiver) : receiver_(receiver) {}

  // Reads the receiver's lines until at least `count` pictures were decoded or `within` passed; the
  // count seen last.
  uint64_t wait_for(uint64_t count, Clock::duration within) {
    const auto deadline = Clock::now() + within;
    while (rendered_ < count) {
      auto line = receiver_.read_line(deadline);
      if (!line) break;
      const auto at = line->find("rendered: ");
      if (at != std::string::npos) rendered_ = std::stoull(line->substr(at + 10));
    }
    return rendered_;
  }
  // Reads what is there without waiting.
  uint64_t now() { return wait_for(UINT64_MAX, 0s); }

 private:
  ChildProcess& receiver_;
  uint64_t rendered_ = 0;
};

long long ms(Clock::duration duration) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

// How long after `from` the receiver decoded `more` pictures beyond `base`; nothing within `limit`.
std::optional<Clock::duration> pictures_resume(RenderedPictures& pictures, uint64_t base, uint64_t more,
                                               Clock::time_point from, Clock::duration limit) {
  if (pictures.wait_for(base + more, limit - (Clock::now() - from)) < base + more) return std::nullopt;
  return Clock::now() - from;
}

// Stops a sending pipeline the way a user does (Ctrl-C) and waits until it has ended: the element
// stops, and its node delivers what it has and closes its connections.
void interrupt(ChildProcess& pipeline) {
  ::kill(pipeline.pid(), SIGINT);
  const auto deadline = Clock::now() + 5s;
  while (pipeline.read_line(deadline)) {
  }
  pipeline.stop();
}

class PipelineFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lab = FaultLab::create(Dialler::Sender);
    ASSERT_TRUE(lab) << lab.error();
    lab_ = std::move(*lab);
  }
  std::filesystem::path sent(const char* name) const { return lab_->directory() / name; }

  const std::filesystem::path plugin_dir_ = GST_PLUGIN_DIR;
  std::unique_ptr<FaultLab> lab_;
};

TEST_F(PipelineFaults, LossReorderingAndDuplicatesLeaveEveryAccessUnitIntact) {
  SKIP_WITHOUT_LAB();
  auto relay = lab_->start_relay({"--loss", "2", "--reorder", "2", "--reorder-delay", "15", "--duplicate", "2"});
  ASSERT_TRUE(relay) << relay.error();
  auto receiver = lab_->start_receiving_pipeline(plugin_dir_);
  ASSERT_TRUE(receiver) << receiver.error();
  RenderedPictures pictures(**receiver);
  auto sender = lab_->start_sending_pipeline(plugin_dir_, lab_->first_sender_identity(), sent("sent.h264"));
  ASSERT_TRUE(sender) << sender.error();

  EXPECT_GE(pictures.wait_for(150, 30s), 150u) << "too few pictures decoded";
  interrupt(**sender);
  (*receiver)->stop();

  const auto received = read_avc_units(lab_->output());
  const auto sent_units = read_avc_units(sent("sent.h264"));
  EXPECT_GE(received.size(), 150u);
  size_t last = 0;
  const auto broken = first_unmatched(received, sent_units, last);
  EXPECT_FALSE(broken) << "received access unit " << *broken << " of " << received.size()
                       << " differs from every sent one";
  (*relay)->stop();
}

TEST_F(PipelineFaults, PicturesResumeSoonAfterABlackholeWithoutARestart) {
  SKIP_WITHOUT_LAB();
  auto relay = lab_->start_relay({});
  ASSERT_TRUE(relay) << relay.error();
  auto receiver = lab_->start_receiving_pipeline(plugin_dir_);
  ASSERT_TRUE(receiver) << receiver.error();
  RenderedPictures pictures(**receiver);
  auto sender = lab_->start_sending_pipeline(plugin_dir_, lab_->first_sender_identity(), sent("sent.h264"));
  ASSERT_TRUE(sender) << sender.error();
  ASSERT_GE(pictures.wait_for(30, 30s), 30u) << "no pictures before the blackhole";

  ::kill(-(*relay)->pid(), SIGUSR1);
  ASSERT_TRUE((*relay)->wait_for_line([](const std::string& l) { return l.find("blackhole on") != std::string::npos; },
                                      Clock::now() + 10s));
  std::this_thread::sleep_for(5s);
  const uint64_t before = pictures.now();
  ::kill(-(*relay)->pid(), SIGUSR1);
  ASSERT_TRUE((*relay)->wait_for_line(
      [](const std::string& l) { return l.find("blackhole off") != std::string::npos; }, Clock::now() + 10s));
  const auto link_back = Clock::now();
  const auto resumed = pictures_resume(pictures, before, 1, link_back, 10s);
  ASSERT_TRUE(resumed) << "no pictures within 10 s after the link returned";
  std::printf("pictures resumed %lld ms after the link returned\n", ms(*resumed));
  EXPECT_LE(*resumed, 2s) << "pictures resumed " << ms(*resumed) << " ms after the link returned";

  interrupt(**sender);
  (*receiver)->stop();
  size_t last = 0;
  EXPECT_FALSE(first_unmatched(read_avc_units(lab_->output()), read_avc_units(sent("sent.h264")), last));
  (*relay)->stop();
}

TEST_F(PipelineFaults, ASenderRestartedUnderANewIdentityIsShownAgainWithTheJitterBufferOn) {
  SKIP_WITHOUT_LAB();
  auto relay = lab_->start_relay({});
  ASSERT_TRUE(relay) << relay.error();
  auto receiver = lab_->start_receiving_pipeline(plugin_dir_, {"jitter-buffer=5"});
  ASSERT_TRUE(receiver) << receiver.error();
  RenderedPictures pictures(**receiver);
  auto first = lab_->start_sending_pipeline(plugin_dir_, lab_->first_sender_identity(), sent("first.h264"));
  ASSERT_TRUE(first) << first.error();
  ASSERT_GE(pictures.wait_for(60, 30s), 60u) << "no pictures from the first sender";
  interrupt(**first);

  const uint64_t before = pictures.now();
  const Identity second;
  auto restarted = lab_->start_sending_pipeline(plugin_dir_, second, sent("second.h264"));
  ASSERT_TRUE(restarted) << restarted.error();
  // From its first encoded picture on. Its numbering starts again from 1, far below the first sender's.
  const auto restart = Clock::now();
  const auto shown = pictures_resume(pictures, before, 1, restart, 10s);
  ASSERT_TRUE(shown) << "no pictures from the restarted sender within 10 s";
  std::printf("pictures again %lld ms after the sender restarted\n", ms(*shown));
  EXPECT_LE(*shown, 2s) << "pictures again " << ms(*shown) << " ms after the sender restarted";
  interrupt(**restarted);
  (*receiver)->stop();
  (*relay)->stop();
}

// While the first sender plays, a second one joins: only the first one's access units are written.
// When the first stops, the second is followed from its next key frame (one a second).
TEST_F(PipelineFaults, ASecondSenderIsNeverInterleavedAndIsFollowedWhenTheFirstStops) {
  SKIP_WITHOUT_LAB();
  auto relay = lab_->start_relay({});
  ASSERT_TRUE(relay) << relay.error();
  auto receiver = lab_->start_receiving_pipeline(plugin_dir_);
  ASSERT_TRUE(receiver) << receiver.error();
  RenderedPictures pictures(**receiver);
  auto first = lab_->start_sending_pipeline(plugin_dir_, lab_->first_sender_identity(), sent("first.h264"));
  ASSERT_TRUE(first) << first.error();
  ASSERT_GE(pictures.wait_for(30, 30s), 30u) << "no pictures from the first sender";
  const Identity other;
  // Another picture, so that no unit of one sender is byte-identical to one of the other.
  auto second = lab_->start_sending_pipeline(plugin_dir_, other, sent("second.h264"), "smpte");
  ASSERT_TRUE(second) << second.error();
  pictures.wait_for(pictures.now() + 90, 10s);
  interrupt(**first);

  const auto stopped = Clock::now();
  const uint64_t before = pictures.now();
  const auto followed = pictures_resume(pictures, before, 1, stopped, 10s);
  ASSERT_TRUE(followed) << "the second sender was not followed within 10 s";
  std::printf("second sender followed %lld ms after the first stopped\n", ms(*followed));
  EXPECT_LE(*followed, 3s) << "followed " << ms(*followed) << " ms after the first sender stopped";
  interrupt(**second);
  (*receiver)->stop();
  (*relay)->stop();

  // The first sender's units, then the second's, never mixed.
  const auto received = read_avc_units(lab_->output());
  const auto from_first = read_avc_units(sent("first.h264"));
  const auto from_second = read_avc_units(sent("second.h264"));
  auto one_of = [](const std::vector<uint8_t>& unit, const std::vector<std::vector<uint8_t>>& units) {
    return std::find(units.begin(), units.end(), unit) != units.end();
  };
  size_t switched = 0;
  while (switched < received.size() && one_of(received[switched], from_first)) ++switched;
  EXPECT_GE(switched, 120u) << "the first sender's stream was cut short";
  ASSERT_LT(switched, received.size()) << "nothing of the second sender was written";
  for (size_t i = switched; i < received.size(); ++i)
    ASSERT_TRUE(one_of(received[i], from_second)) << "unit " << i << " of " << received.size()
                                                  << " is not the second sender's, after the switch at " << switched;
}

}  // namespace
}  // namespace faults
