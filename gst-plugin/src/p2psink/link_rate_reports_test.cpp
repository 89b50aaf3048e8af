// A peer's link rate is reported when first known, then on moves of 20 % or more, at most once a
// second, taking the busiest of its admitted connections.
#include "gst-plugin/src/p2psink/link_rate_reports.h"

#include <gtest/gtest.h>

#include "netstack/identity/keypair.h"

namespace sorvane {
namespace {

using std::chrono::milliseconds;

// Two peer ids, made once and shared by all cases. The keys are random, so index 0 need not sort
// before index 1.
const netstack::PeerId& peer(int index) {
  static const std::vector<netstack::PeerId> peers = [] {
    std::vector<netstack::PeerId> made;
    for (int i = 0; i < 2; ++i)
      made.push_back(netstack::PeerId::from_public_key(netstack::Keypair::generate().public_key()));
    return made;
  }();
  return peers.at(static_cast<size_t>(index));
}

struct ReportedConnection {
  int peer;
  bool admitted;
  std::optional<uint64_t> bits_per_second;
};

struct ReportStep {
  int at_ms;
  std::vector<ReportedConnection> connections;
  std::vector<std::pair<int, uint64_t>> expected;  // (peer, rate) reported, in peer-id order
};

TEST(LinkRateReporterTest, ReportsFirstRatesAndLargeMovesAtMostOnceASecond) {
  struct Case {
    const char* name;
    std::vector<ReportStep> steps;
  };
  const Case cases[] = {
      {"a peer without a rate, not admitted, or at zero is not reported",
       {{0, {{0, true, std::nullopt}, {1, false, 5000}}, {}}, {100, {{0, true, 0}}, {}}}},
      {"the first rate at once, small moves never, a large one after a second",
       {{0, {{0, true, 10'000}}, {{0, 10'000}}},
        {1500, {{0, true, 11'900}}, {}},
        {3000, {{0, true, 8'100}}, {}},
        {3100, {{0, true, 12'000}}, {{0, 12'000}}}}},
      {"a large move waits for the second to pass",
       {{0, {{0, true, 10'000}}, {{0, 10'000}}},
        {500, {{0, true, 1'000}}, {}},
        {999, {{0, true, 1'000}}, {}},
        {1000, {{0, true, 1'000}}, {{0, 1'000}}}}},
      {"a fall is a move as much as a rise", {{0, {{0, true, 10'000}}, {{0, 10'000}}}, {1000, {{0, true, 8'000}}, {{0, 8'000}}}}},
      {"the busiest admitted connection of a peer stands for it",
       {{0, {{0, true, 2'000}, {0, true, 30'000}, {0, false, 90'000}}, {{0, 30'000}}}}},
      {"each peer keeps its own interval",
       {{0, {{0, true, 10'000}}, {{0, 10'000}}},
        {400, {{0, true, 10'000}, {1, true, 5'000}}, {{1, 5'000}}},
        {1000, {{0, true, 20'000}, {1, true, 10'000}}, {{0, 20'000}}},
        {1400, {{0, true, 20'000}, {1, true, 10'000}}, {{1, 10'000}}}}},
      {"a peer that left is reported afresh when it comes back",
       {{0, {{0, true, 10'000}}, {{0, 10'000}}}, {100, {}, {}}, {200, {{0, true, 10'000}}, {{0, 10'000}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkRateReporter reporter;
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    netstack::ConnectionId next_connection = 1;
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.at_ms);
      std::vector<p2p::PeerStats> stats;
      for (const auto& connection : step.connections) {
        p2p::PeerStats entry{.peer_id = peer(connection.peer), .connection_id = next_connection++,
                             .admitted = connection.admitted};
        if (connection.bits_per_second)
          entry.link_rate = p2p::LinkRate{.delivery_rate_bits_per_second = *connection.bits_per_second};
        stats.push_back(std::move(entry));
      }
      std::vector<std::pair<std::string, uint64_t>> expected;
      for (const auto& [index, rate] : step.expected) expected.emplace_back(peer(index).to_base58(), rate);
      std::sort(expected.begin(), expected.end());
      std::vector<std::pair<std::string, uint64_t>> reported;
      for (const auto& report : reporter.update(start + milliseconds(step.at_ms), stats))
        reported.emplace_back(report.peer_id, report.delivery_rate_bits_per_second);
      EXPECT_EQ(reported, expected);
    }
  }
}

TEST(LinkRateReporterTest, MessageCarriesPeerAndRate) {
  gst_init(nullptr, nullptr);
  GstElement* element = gst_element_factory_make("fakesink", nullptr);
  ASSERT_NE(element, nullptr);
  // Turns the floating reference of a new element into one the test owns, matched by the unref at
  // the end.
  gst_object_ref_sink(element);
  // The id is passed through as text, so it need not be a valid peer id.
  GstMessage* message = make_link_rate_message(element, {"12D3KooWabc", 4'200'000});
  const GstStructure* structure = gst_message_get_structure(message);
  EXPECT_EQ(GST_MESSAGE_TYPE(message), GST_MESSAGE_ELEMENT);
  EXPECT_EQ(GST_MESSAGE_SRC(message), GST_OBJECT(element));
  EXPECT_TRUE(gst_structure_has_name(structure, LINK_RATE_MESSAGE_NAME));
  EXPECT_STREQ(gst_structure_get_string(structure, "peer-id"), "12D3KooWabc");
  guint64 rate = 0;
  EXPECT_TRUE(gst_structure_get_uint64(structure, "delivery-rate-bps", &rate));
  EXPECT_EQ(rate, 4'200'000u);
  // The structure belongs to the message, so it must not be read after this.
  gst_message_unref(message);
  gst_object_unref(element);
}

}  // namespace
}  // namespace sorvane
