// Attacks from a stranger on the LAN against a receiving node while a member sends it video: for each,
// the receiver's memory stays within a fixed margin of its idle figure, the member's frames keep
// arriving in time, and every connection the stranger makes is closed within the token deadline.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstdlib>
#include <string_view>
#include <iostream>
#include <thread>

#include "tests/hostile/hostile_lab.h"
#include "tests/support/eventually.h"
#include "tests/support/udp_socket.h"

namespace hostile {
namespace {

using namespace std::chrono_literals;
using test_support::Clock;

// How long each attack lasts, and the member's frames meanwhile (30 per second).
constexpr auto ATTACK_WINDOW = 14s;
constexpr uint64_t MEMBER_FRAMES = 30 * 14;
// What an attack may add to the receiver's resident memory.
constexpr size_t RESIDENT_MARGIN_KIB = 64 * 1024;
constexpr double DELIVERED_SHARE = 0.95;
constexpr double LATENCY_P99_MS = 100;
// The token deadline, and a second for the close to reach the stranger.
constexpr auto UNADMITTED_LIFETIME = 11s;
// How soon a member must be admitted after starting, forged announcements or not.
constexpr auto ADMISSION_DEADLINE = 10s;
// The port of the off-link host that forged announcements point at.
constexpr uint16_t OFF_LINK_PORT = 4242;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Counts the datagrams that reach OFF_LINK_PORT on the off-link host, on a thread of its own.
class OffLinkCapture {
 public:
  explicit OffLinkCapture(const std::string& netns) {
    thread_ = std::thread([this, netns] {
      if (auto entered = netns::enter(netns); !entered) {
        failure_ = entered.error();
        ready_ = true;
        return;
      }
      auto socket = test_support::UdpSocket::bound_to({10, 214, 0, 2}, OFF_LINK_PORT);
      if (!socket) failure_ = socket.error();
      ready_ = true;
      if (!socket) return;
      while (!stop_) {
        if (socket->receive_from(Clock::now() + 100ms)) ++datagrams_;
      }
    });
    while (!ready_) std::this_thread::sleep_for(1ms);
  }
  ~OffLinkCapture() {
    stop_ = true;
    thread_.join();
  }
  const std::string& failure() const { return failure_; }
  uint64_t datagrams() const { return datagrams_; }

 private:
  std::atomic<bool> ready_{false};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> datagrams_{0};
  std::string failure_;
  std::thread thread_;
};

// Sends one datagram from `netns` to the off-link host's port; the error, or empty.
std::string send_probe(const std::string& netns) {
  std::string failure;
  std::thread sender([&] {
    if (auto entered = netns::enter(netns); !entered) {
      failure = entered.error();
      return;
    }
    auto socket = test_support::UdpSocket::bound_to({0, 0, 0, 0}, 0);
    if (!socket) {
      failure = socket.error();
      return;
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(OFF_LINK_PORT);
    inet_pton(AF_INET, netns::SwitchedLan::OFF_LINK_ADDRESS, &target.sin_addr);
    const uint8_t probe[] = {'p'};
    if (!socket->send_to(target, probe)) failure = "the probe was not sent";
  });
  sender.join();
  return failure;
}

enum class Kind {
  Quic,     // a QUIC attack by hostile-peer on the receiver's address
  Flood,    // forged mDNS announcements of over a thousand pairs; the member must then be found in time
  OffLink,  // forged mDNS announcements of peers at an off-link host; nothing may be sent there
};

struct Case {
  const char* name;
  Kind kind;
  const char* quic_attack = "";
};

TEST(HostileLab, ReceiverHoldsOutWhileMemberFramesArrive) {
  if (auto reason = netns::unavailable_reason()) GTEST_SKIP() << *reason;
  const Case cases[] = {
      {"many connections from one peer, held by a multistream header", Kind::Quic, "held-connections"},
      {"an 8 MiB group-auth frame nearly sent, renewed", Kind::Quic, "oversized-auth-frame"},
      {"ping streams of 300 KiB whose echo is never read", Kind::Quic, "unread-pings"},
      {"endless multistream proposals", Kind::Quic, "endless-proposals"},
      {"one byte at a time on many held streams", Kind::Quic, "one-byte-streams"},
      {"a flood of forged mDNS pairs with the longest time-to-live", Kind::Flood},
      {"forged mDNS peers at an off-link host", Kind::OffLink},
  };
  // HOSTILE_ATTACK=text runs only the attacks whose name contains it.
  const char* only = std::getenv("HOSTILE_ATTACK");
  for (const Case& c : cases) {
    if (only != nullptr && std::string_view(c.name).find(only) == std::string_view::npos) continue;
    SCOPED_TRACE(c.name);
    auto lab = HostileLab::create();
    ASSERT_TRUE(lab) << lab.error();
    auto receiver = (*lab)->start_receiver(c.kind != Kind::Quic);
    ASSERT_TRUE(receiver) << receiver.error();
    const pid_t receiver_pid = (*receiver)->pid();
    const auto idle = resident_kib(receiver_pid);
    ASSERT_TRUE(idle) << "no resident memory figure for the receiver";

    size_t peak = *idle;
    size_t closings = 0;
    std::optional<Clock::time_point> admitted, member_left;
    // Also drains the receiver's log, which must never fill its pipe.
    auto watch = [&] {
      if (auto now = resident_kib(receiver_pid)) peak = std::max(peak, *now);
      for (const auto& line : (*receiver)->available_lines()) {
        if (line.find("Closing connection, not admitted") != std::string::npos) ++closings;
        if (line.starts_with("peer connected") && !admitted) admitted = Clock::now();
        if (line.starts_with("peer disconnected")) member_left = Clock::now();
      }
    };
    auto wait_until = [&](const std::optional<Clock::time_point>& event, Clock::duration within) {
      const auto deadline = Clock::now() + within;
      while (!event && Clock::now() < deadline) {
        watch();
        std::this_thread::sleep_for(50ms);
      }
      return event.has_value();
    };

    std::optional<OffLinkCapture> capture;
    std::unique_ptr<ChildProcess> attacker, member;
    if (c.kind == Kind::Flood) {
      auto sources = (*lab)->attacker_addresses(17);
      ASSERT_TRUE(sources) << sources.error();
      std::string list;
      for (const auto& source : *sources) list += (list.empty() ? "" : ",") + source;
      auto started = (*lab)->start_attacker({"mdns-flood", list, "1100", std::to_string(ATTACK_WINDOW.count() + 12)});
      ASSERT_TRUE(started) << started.error();
      attacker = std::move(*started);
      const auto member_start = Clock::now();
      auto started_member = (*lab)->start_member(MEMBER_FRAMES, true);
      ASSERT_TRUE(started_member) << started_member.error();
      member = std::move(*started_member);
      // Three times the deadline tells a late admission from none; without one the rest has nothing to
      // measure, and the next attack goes on.
      if (!wait_until(admitted, 3 * ADMISSION_DEADLINE)) {
        ADD_FAILURE() << "the member was not admitted within " << seconds(3 * ADMISSION_DEADLINE)
                      << " s of its start";
        continue;
      }
      std::cout << "[ measure ] " << c.name << ": member admitted " << seconds(*admitted - member_start)
                << " s after its start\n";
      EXPECT_LE(*admitted - member_start, ADMISSION_DEADLINE)
          << "the member was admitted " << seconds(*admitted - member_start) << " s after it started";
    } else {
      auto started_member = (*lab)->start_member(MEMBER_FRAMES, false);
      ASSERT_TRUE(started_member) << started_member.error();
      member = std::move(*started_member);
      ASSERT_TRUE(wait_until(admitted, 30s)) << "the member was never admitted";
      std::vector<std::string> args;
      if (c.kind == Kind::Quic) {
        args = {"quic", c.quic_attack, (*lab)->receiver_address(), std::to_string(ATTACK_WINDOW.count())};
      } else {
        capture.emplace((*lab)->lan().off_link_host());
        ASSERT_EQ(capture->failure(), "");
        // One datagram from the receiver's host shows that the path there is open and the capture sees it.
        ASSERT_EQ(send_probe((*lab)->lan().host(1)), "");
        ASSERT_TRUE(test_support::eventually([&] { return capture->datagrams() == 1; }, 10s))
            << "the probe never reached the off-link host";
        args = {"mdns-at", (*lab)->lan().address(3),
                std::string("/ip4/") + netns::SwitchedLan::OFF_LINK_ADDRESS + "/udp/" + std::to_string(OFF_LINK_PORT) +
                    "/quic-v1",
                "8", std::to_string(ATTACK_WINDOW.count())};
      }
      auto started = (*lab)->start_attacker(args);
      ASSERT_TRUE(started) << started.error();
      attacker = std::move(*started);
    }

    const auto sent = wait_for_summary(*member, Clock::now() + ATTACK_WINDOW + 60s, watch);
    ASSERT_TRUE(sent.is_object()) << "the member never finished sending";
    const auto attacked = wait_for_summary(*attacker, Clock::now() + 40s, watch);
    ASSERT_TRUE(attacked.is_object()) << "the attacker printed no summary";
    EXPECT_TRUE(wait_until(member_left, 15s)) << "the receiver never saw the member leave";
    (*receiver)->stop();
    const auto received = wait_for_summary(**receiver, Clock::now() + 10s);
    ASSERT_TRUE(received.is_object()) << "the receiver printed no summary";

    const double sent_frames = sent["frames"].get<double>();
    const double received_frames = received["video_frames"].get<double>();
    const auto& latency = received["latency_ms"];
    std::cout << "[ measure ] " << c.name << ": resident " << *idle / 1024 << " MiB idle, +"
              << (peak - *idle) / 1024 << " MiB at most; frames " << received_frames << " of " << sent_frames
              << "; latency " << latency.dump() << "; attacker " << attacked.dump() << "; admission closings "
              << closings << "\n";

    EXPECT_LE(peak - *idle, RESIDENT_MARGIN_KIB) << "the receiver grew by " << (peak - *idle) / 1024 << " MiB";
    EXPECT_GT(sent_frames, 0);
    EXPECT_GE(received_frames, DELIVERED_SHARE * sent_frames);
    ASSERT_TRUE(latency.is_object()) << "the receiver reported no latency";
    EXPECT_LT(latency["p99"].get<double>(), LATENCY_P99_MS);
    if (c.kind == Kind::Quic) {
      EXPECT_GT(attacked["connections"].get<double>(), 0) << "the attacker never got a connection";
      EXPECT_LE(attacked["longest_held_seconds"].get<double>(), seconds(UNADMITTED_LIFETIME));
      EXPECT_LE(attacked["oldest_open_seconds"].get<double>(), seconds(UNADMITTED_LIFETIME));
    }
    if (capture) {
      EXPECT_EQ(capture->datagrams(), 1u) << "datagrams besides the probe reached the off-link host";
    }
  }
}

}  // namespace
}  // namespace hostile
