// p2psink with a running node. Starting a node starts mDNS, so this program runs in a network namespace
// of its own, where the loopback interface is the only one and carries multicast.
#include <gst/check/gstharness.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gst-plugin/src/p2psink/bitrate_controller.h"
#include "gst-plugin/src/p2psink/burst_limit.h"
#include "gst-plugin/src/p2psink/imp.h"
#include "gst-plugin/src/p2psrc/imp.h"
#include "gst-plugin/src/testing/peer_entries.h"
#include "p2p/frame_publisher.h"
#include "p2p/node_launch.h"
#include "tests/support/eventually.h"
#include "tests/support/relay_thread.h"

namespace sorvane {
namespace {

using test_support::eventually;

constexpr const char* H264_CAPS =
    "video/x-h264, stream-format=avc, alignment=au, width=320, height=240, codec_data=(buffer)0164001fff";

// Whether a UDP socket of this network namespace is bound to mDNS's port 5353.
bool mdns_port_bound() {
  std::ifstream table("/proc/net/udp");
  std::string line;
  while (std::getline(table, line))
    if (line.find(":14E9 ") != std::string::npos) return true;
  return false;
}

class P2pSinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    ASSERT_TRUE(register_p2psink(nullptr));
    ASSERT_TRUE(register_p2psrc(nullptr));
  }

  void TearDown() override {
    for (GstHarness* harness : harnesses_) gst_harness_teardown(harness);
  }

  // A started p2psink with a harness that feeds it (the harness plays its sinks at once); `configure`
  // sets more properties before the start.
  GstHarness* start_sink(void (*configure)(GstElement*) = nullptr) {
    GstElement* sink = gst_element_factory_make("p2psink", nullptr);
    g_object_set(sink, "group-secret", group_secret_.c_str(), "log-config", "warn", nullptr);
    if (configure != nullptr) configure(sink);
    return keep(gst_harness_new_with_element(sink, "sink", nullptr));
  }

  // A playing p2psrc of the same group with a harness that collects its buffers; `dial` (when given)
  // turns discovery off and names the one peer to dial.
  GstHarness* start_source(const char* dial = nullptr) {
    GstElement* src = gst_element_factory_make("p2psrc", nullptr);
    g_object_set(src, "group-secret", group_secret_.c_str(), "log-config", "warn", nullptr);
    if (dial != nullptr) g_object_set(src, "mdns", FALSE, "dial-addresses", dial, nullptr);
    GstHarness* harness = keep(gst_harness_new_with_element(src, nullptr, "src"));
    gst_harness_play(harness);
    return harness;
  }

  GstHarness* keep(GstHarness* harness) {
    harnesses_.push_back(harness);
    return harness;
  }

  static GstStructure* stats_of(GstHarness* harness) {
    GstStructure* stats = nullptr;
    g_object_get(harness->element, "stats", &stats, nullptr);
    return stats;
  }
  static uint64_t counter(GstHarness* harness, const char* name) {
    GstStructure* stats = stats_of(harness);
    guint64 value = 0;
    if (!gst_structure_get_uint64(stats, name, &value)) {
      guint small = 0;
      EXPECT_TRUE(gst_structure_get_uint(stats, name, &small)) << name;
      value = small;
    }
    gst_structure_free(stats);
    return value;
  }
  static std::string text(GstHarness* harness, const char* name) {
    GstStructure* stats = stats_of(harness);
    const char* value = gst_structure_get_string(stats, name);
    std::string result = value != nullptr ? value : "";
    gst_structure_free(stats);
    return result;
  }

  // Upstream also carries events of GStreamer's own (reconfigure, latency); they are skipped.
  static void expect_key_unit_request(GstHarness* harness) {
    for (;;) {
      GstEvent* event = gst_harness_pull_upstream_event(harness);
      ASSERT_NE(event, nullptr) << "no key unit request";
      if (!gst_video_event_is_force_key_unit(event)) {
        gst_event_unref(event);
        continue;
      }
      gboolean all_headers = FALSE;
      EXPECT_TRUE(gst_video_event_parse_upstream_force_key_unit(event, nullptr, &all_headers, nullptr));
      EXPECT_TRUE(all_headers);
      gst_event_unref(event);
      return;
    }
  }

  static GstBuffer* frame(const std::string& content) {
    return gst_buffer_new_memdup(content.data(), content.size());
  }
  static std::string content_of(GstBuffer* buffer) {
    GstMapInfo info;
    EXPECT_TRUE(gst_buffer_map(buffer, &info, GST_MAP_READ));
    std::string content(reinterpret_cast<const char*>(info.data), info.size);
    gst_buffer_unmap(buffer, &info);
    return content;
  }
  // One frame at a time, so that no receiver falls behind and each frame is expected exactly.
  static void send_and_receive(GstHarness* sink, const std::vector<GstHarness*>& sources, const std::string& label,
                               int frames) {
    for (int i = 0; i < frames; ++i) {
      const std::string payload = label + " access unit " + std::to_string(i);
      ASSERT_EQ(gst_harness_push(sink, frame(payload)), GST_FLOW_OK);
      for (GstHarness* source : sources) {
        GstBuffer* received = gst_harness_pull(source);
        ASSERT_NE(received, nullptr) << payload;
        EXPECT_EQ(content_of(received), payload);
        gst_buffer_unref(received);
      }
    }
  }
  static std::string current_caps(GstHarness* harness) {
    GstCaps* caps = gst_pad_get_current_caps(harness->sinkpad);
    if (caps == nullptr) return "";
    gchar* text = gst_caps_to_string(caps);
    std::string result(text);
    g_free(text);
    gst_caps_unref(caps);
    return result;
  }

  // A sink without discovery listening on loopback, and a source admitted by it through its dial
  // address; fails the test (fatally) when they do not meet.
  std::pair<GstHarness*, GstHarness*> sink_and_dialling_source() {
    GstHarness* sink = start_sink([](GstElement* sink) {
      g_object_set(sink, "mdns", FALSE, "listen-address", "/ip4/127.0.0.1/udp/0/quic-v1", nullptr);
    });
    gst_harness_set_src_caps_str(sink, H264_CAPS);
    expect_key_unit_request(sink);
    EXPECT_TRUE(eventually([&] { return !text(sink, "listen-addresses").empty(); }));
    const std::string listen = text(sink, "listen-addresses");
    EXPECT_EQ(listen.rfind("/ip4/127.0.0.1/udp/", 0), 0u) << listen;
    EXPECT_FALSE(mdns_port_bound()) << "a sink without discovery has no mDNS socket";

    const std::string dial = listen.substr(0, listen.find(',')) + "/p2p/" + text(sink, "peer-id");
    GstHarness* source = start_source(dial.c_str());
    [&] {
      ASSERT_TRUE(eventually([&] { return counter(sink, "admitted-peers") == 1; }));
      ASSERT_TRUE(eventually([&] { return counter(source, "admitted-peers") == 1; }));
      expect_key_unit_request(sink);
    }();
    return {sink, source};
  }

  std::string group_secret_{p2p::new_secret_text().view()};
  std::vector<GstHarness*> harnesses_;
};

TEST_F(P2pSinkTest, CapsPublishMetadataAndRequestAKeyUnit) {
  GstHarness* sink = start_sink();
  EXPECT_FALSE(text(sink, "peer-id").empty());
  EXPECT_TRUE(eventually([&] { return !text(sink, "listen-addresses").empty(); }));
  EXPECT_EQ(counter(sink, "metadata-sent"), 0u);

  gst_harness_set_src_caps_str(sink, H264_CAPS);
  expect_key_unit_request(sink);
  EXPECT_EQ(counter(sink, "metadata-sent"), 1u);
  EXPECT_EQ(counter(sink, "admitted-peers"), 0u);
}

TEST_F(P2pSinkTest, NoPeerNeverStallsTheStream) {
  GstHarness* sink = start_sink();
  gst_harness_set_src_caps_str(sink, H264_CAPS);
  constexpr int FRAMES = 500;
  const std::string payload(10000, 'x');
  int accepted = 0;
  for (int i = 0; i < FRAMES; ++i) accepted += gst_harness_push(sink, frame(payload)) == GST_FLOW_OK;
  EXPECT_EQ(accepted, FRAMES);
  EXPECT_EQ(counter(sink, "frames-sent"), uint64_t{FRAMES});
  EXPECT_EQ(counter(sink, "bytes-sent"), uint64_t{FRAMES} * payload.size());
  EXPECT_EQ(counter(sink, "frames-dropped"), 0u);
  EXPECT_EQ(counter(sink, "frames-written"), 0u) << "no peer: nothing was handed to a connection";
}

TEST_F(P2pSinkTest, ReceiversGetCapsAndIdenticalFramesAlsoWhenTheyJoinLate) {
  GstHarness* sink = start_sink();
  gst_harness_set_src_caps_str(sink, H264_CAPS);
  expect_key_unit_request(sink);

  GstBus* bus = gst_bus_new();
  gst_element_set_bus(sink->element, bus);
  GstHarness* early = start_source();
  ASSERT_TRUE(eventually([&] { return counter(sink, "admitted-peers") == 1; }));
  expect_key_unit_request(sink);
  GstMessage* admitted = gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND, GST_MESSAGE_ELEMENT);
  gst_object_unref(bus);
  ASSERT_NE(admitted, nullptr);
  const GstStructure* peer = gst_message_get_structure(admitted);
  EXPECT_TRUE(gst_structure_has_name(peer, "p2p-peer"));
  EXPECT_STREQ(gst_structure_get_string(peer, "peer-id"), text(early, "peer-id").c_str());
  gboolean connected = FALSE;
  EXPECT_TRUE(gst_structure_get_boolean(peer, "connected", &connected) && connected);
  gst_message_unref(admitted);
  EXPECT_EQ(counter(sink, "metadata-sent"), 2u);
  send_and_receive(sink, {early}, "early", 20);
  EXPECT_EQ(current_caps(early), "video/x-h264, codec_data=(buffer)0164001fff");

  // The first metadata frame has left the sender's queue by now: only the one sent on admission
  // can give the late receiver its caps. It comes a second after the last admission's, so that it
  // goes out at once.
  std::this_thread::sleep_for(p2p::ADMISSION_ANNOUNCE_INTERVAL + std::chrono::milliseconds(100));
  GstHarness* late = start_source();
  ASSERT_TRUE(eventually([&] { return counter(sink, "admitted-peers") == 2; }));
  expect_key_unit_request(sink);
  EXPECT_EQ(counter(sink, "metadata-sent"), 3u);
  send_and_receive(sink, {early, late}, "both", 20);
  EXPECT_EQ(current_caps(late), "video/x-h264, codec_data=(buffer)0164001fff");
  EXPECT_EQ(counter(sink, "frames-sent"), 40u);
  EXPECT_EQ(counter(late, "frames-received"), 20u);
  EXPECT_EQ(counter(early, "frames-received"), 40u) << "a frame reached the early receiver twice";
  // Each frame was written to each receiver; a late connection also gets the channel's last frames
  // from before it, which its source drops until the metadata has set the caps. A stream's frames
  // count as written once the receiver's answer accepted the stream, which may come after the frames.
  EXPECT_TRUE(eventually([&] { return counter(sink, "frames-written") >= 20u + 40u; }))
      << "frames-written: " << counter(sink, "frames-written");
  // The late receiver's connection started behind the frames sent before it: not frames it skipped.
  EXPECT_EQ(counter(sink, "frames-skipped-by-peers"), 0u);
}

// Without multicast (blocked, another subnet, a VPN) peers meet through the addresses they are given.
TEST_F(P2pSinkTest, WithDiscoveryOffASourceMeetsTheSinkThroughItsDialAddress) {
  auto [sink, source] = sink_and_dialling_source();
  if (HasFatalFailure()) return;
  send_and_receive(sink, {source}, "static", 10);
  EXPECT_FALSE(mdns_port_bound());
}

// The "peers" entry of one element as the test reads it.
struct PeerEntry {
  std::string peer_id;
  gboolean admitted = FALSE;
  std::optional<guint64> frames_sent, bytes_sent, frames_received, bytes_received, rtt_last, rtt_smoothed;
  std::optional<guint64> delivery_rate, cwnd, bytes_in_flight, srtt, window_full_sends;
};

// The only entry of `harness`'s "peers", if it has exactly one.
std::optional<PeerEntry> only_peer(GstHarness* harness) {
  GstStructure* stats = nullptr;
  g_object_get(harness->element, "stats", &stats, nullptr);
  rt::gst::StructurePtr owned(stats);
  auto entries = testing::peer_entries(stats);
  if (entries.size() != 1) return std::nullopt;
  const GstStructure* entry = entries.front().get();
  PeerEntry read{testing::string_field(entry, "peer-id")};
  gst_structure_get_boolean(entry, "admitted", &read.admitted);
  read.frames_sent = testing::uint64_field(entry, "frames-sent");
  read.bytes_sent = testing::uint64_field(entry, "bytes-sent");
  read.frames_received = testing::uint64_field(entry, "frames-received");
  read.bytes_received = testing::uint64_field(entry, "bytes-received");
  read.rtt_last = testing::uint64_field(entry, "rtt-last-us");
  read.rtt_smoothed = testing::uint64_field(entry, "rtt-smoothed-us");
  read.delivery_rate = testing::uint64_field(entry, "delivery-rate-bps");
  read.cwnd = testing::uint64_field(entry, "cwnd-bytes");
  read.bytes_in_flight = testing::uint64_field(entry, "bytes-in-flight");
  read.srtt = testing::uint64_field(entry, "srtt-us");
  read.window_full_sends = testing::uint64_field(entry, "window-full-sends");
  return read;
}

// Each element lists the other in "peers": what the sink counts as sent to the source, the source
// counts as received from the sink, and both have a round-trip time.
TEST_F(P2pSinkTest, EachElementListsTheOtherWithMatchingCountsAndARoundTripTime) {
  auto [sink, source] = sink_and_dialling_source();
  if (HasFatalFailure()) return;
  constexpr int FRAMES = 10;
  send_and_receive(sink, {source}, "counted", FRAMES);

  std::optional<PeerEntry> at_sink;
  std::optional<PeerEntry> at_source;
  ASSERT_TRUE(eventually([&] {
    at_sink = only_peer(sink);
    at_source = only_peer(source);
    return at_sink && at_source && at_sink->rtt_last && at_source->rtt_last &&
           at_sink->frames_sent == at_source->frames_received && at_sink->bytes_sent == at_source->bytes_received &&
           at_sink->delivery_rate.value_or(0) > 0;
  })) << "sink entry: " << at_sink.has_value() << ", source entry: " << at_source.has_value();
  EXPECT_EQ(at_sink->peer_id, text(source, "peer-id"));
  EXPECT_EQ(at_source->peer_id, text(sink, "peer-id"));
  EXPECT_TRUE(at_sink->admitted);
  EXPECT_TRUE(at_source->admitted);
  // The video frames and the metadata frames the sink sent after they met.
  EXPECT_GT(at_sink->frames_sent.value_or(0), uint64_t{FRAMES});
  EXPECT_GE(at_sink->bytes_sent.value_or(0), counter(sink, "bytes-sent"));
  EXPECT_EQ(at_sink->frames_received, 0u);
  EXPECT_EQ(at_source->frames_sent, 0u);
  EXPECT_GT(at_sink->rtt_last.value_or(0), 0u);
  EXPECT_GT(at_sink->rtt_smoothed.value_or(0), 0u);
  EXPECT_GT(at_source->rtt_smoothed.value_or(0), 0u);
  // Both ends show their QUIC congestion state; the sink's frames were acknowledged, so it has a rate.
  for (const PeerEntry* entry : {&*at_sink, &*at_source}) {
    EXPECT_GT(entry->cwnd.value_or(0), 0u);
    EXPECT_GT(entry->srtt.value_or(0), 0u);
    EXPECT_TRUE(entry->bytes_in_flight.has_value());
    EXPECT_TRUE(entry->window_full_sends.has_value());
    EXPECT_TRUE(entry->delivery_rate.has_value());
  }

  gst_harness_teardown(source);
  std::erase(harnesses_, source);
  EXPECT_TRUE(eventually([&] {
    GstStructure* stats = stats_of(sink);
    const bool none = testing::peer_entries(stats).empty();
    gst_structure_free(stats);
    return none;
  })) << "the source's entry outlived its connection";
}

// A live encoding pipeline ending in p2psink, without discovery, listening on loopback. Owns the
// pipeline; stops it when destroyed.
class SendingPipeline {
 public:
  // `encoder` is the encoder's description with its starting bit rate, named "encoder". The test
  // picture is `pattern`: "snow" is noise, which fills any bit rate; "ball" needs little.
  SendingPipeline(const std::string& encoder, const std::string& group_secret, const std::string& sink_properties,
                  const std::string& pattern = "ball") {
    const std::string description =
        "videotestsrc is-live=true pattern=" + pattern + " ! video/x-raw,width=320,height=240,framerate=30/1 ! " +
        encoder +
        " ! h264parse ! video/x-h264,stream-format=avc,alignment=au ! p2psink name=sink mdns=false "
        "listen-address=/ip4/127.0.0.1/udp/0/quic-v1 log-config=warn " + sink_properties;
    GError* error = nullptr;
    pipeline_ = gst_parse_launch(description.c_str(), &error);
    if (error != nullptr) {
      ADD_FAILURE() << description << ": " << error->message;
      g_error_free(error);
    }
    if (pipeline_ == nullptr) return;
    sink_ = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
    encoder_ = gst_bin_get_by_name(GST_BIN(pipeline_), "encoder");
    g_object_set(sink_, "group-secret", group_secret.c_str(), nullptr);
    bus_ = gst_element_get_bus(pipeline_);
    EXPECT_NE(gst_element_set_state(pipeline_, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  }
  ~SendingPipeline() {
    if (pipeline_ == nullptr) return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(bus_);
    gst_object_unref(encoder_);
    gst_object_unref(sink_);
    gst_object_unref(pipeline_);
  }
  SendingPipeline(const SendingPipeline&) = delete;
  SendingPipeline& operator=(const SendingPipeline&) = delete;

  bool ok() const { return pipeline_ != nullptr && sink_ != nullptr && encoder_ != nullptr; }
  std::string stat(const char* name) const {
    GstStructure* stats = nullptr;
    g_object_get(sink_, "stats", &stats, nullptr);
    const char* value = gst_structure_get_string(stats, name);
    std::string result = value != nullptr ? value : "";
    gst_structure_free(stats);
    return result;
  }
  std::string stats_text() const {
    GstStructure* stats = nullptr;
    g_object_get(sink_, "stats", &stats, nullptr);
    gchar* text = gst_structure_serialize(stats, GST_SERIALIZE_FLAG_NONE);
    std::string result(text);
    g_free(text);
    gst_structure_free(stats);
    return result;
  }
  // The sink's dial address through `port` (its own listening port when 0).
  std::string dial_address(uint16_t port = 0) const {
    const std::string listen = stat("listen-addresses");
    std::string address = listen.substr(0, listen.find(','));
    if (port != 0) address = "/ip4/127.0.0.1/udp/" + std::to_string(port) + "/quic-v1";
    return address + "/p2p/" + stat("peer-id");
  }
  uint16_t listen_port() const {
    const std::string listen = stat("listen-addresses");
    const std::string after = listen.substr(std::string("/ip4/127.0.0.1/udp/").size());
    return static_cast<uint16_t>(std::stoi(after.substr(0, after.find('/'))));
  }
  // The encoder's "bitrate" as the encoder states it (its own unit).
  guint bitrate() const { return encoder_uint("bitrate"); }
  guint encoder_uint(const char* property) const {
    guint value = 0;
    g_object_get(encoder_, property, &value, nullptr);
    return value;
  }
  // Pops element messages until one named `name` from the sink, or the deadline.
  GstStructure* wait_message(const char* name, GstClockTime deadline = 30 * GST_SECOND) const {
    const GstClockTime until = gst_util_get_timestamp() + deadline;
    for (GstClockTime now = gst_util_get_timestamp(); now < until; now = gst_util_get_timestamp()) {
      GstMessage* message = gst_bus_timed_pop_filtered(bus_, until - now, GST_MESSAGE_ELEMENT);
      if (message == nullptr) break;
      const GstStructure* structure = gst_message_get_structure(message);
      GstStructure* copy = structure != nullptr && gst_structure_has_name(structure, name) ? gst_structure_copy(structure)
                                                                                          : nullptr;
      gst_message_unref(message);
      if (copy != nullptr) return copy;
    }
    return nullptr;
  }

 private:
  GstElement* pipeline_ = nullptr;
  GstElement* sink_ = nullptr;
  GstElement* encoder_ = nullptr;
  GstBus* bus_ = nullptr;
};

bool have_element(const char* factory) {
  GstElementFactory* found = gst_element_factory_find(factory);
  if (found == nullptr) return false;
  gst_object_unref(found);
  return true;
}

// With adaptive-bitrate on, the encoder found upstream (through the parser and the caps filter) is
// driven in its own unit: brought within the limits at once, then raised step by step while the
// loopback link is far from being the bottleneck. The link's rate reaches the bus as well.
TEST_F(P2pSinkTest, AdaptiveBitrateDrivesTheUpstreamEncoderInItsOwnUnit) {
  struct Case {
    const char* name;
    const char* factory;
    std::string encoder;
    std::string limits;
    guint clamped;  // in the encoder's unit
    guint unit;     // encoder units per kbit/s
  };
  const Case cases[] = {
      {"x264enc in kbit/s", "x264enc",
       "x264enc name=encoder tune=zerolatency speed-preset=ultrafast key-int-max=30 bitrate=4000",
       "min-bitrate=200 max-bitrate=600", 600, 1},
      {"x264enc below its floor", "x264enc",
       "x264enc name=encoder tune=zerolatency speed-preset=ultrafast key-int-max=30 bitrate=100",
       "min-bitrate=300 max-bitrate=5000", 300, 1},
      {"openh264enc in bit/s", "openh264enc", "openh264enc name=encoder bitrate=3000000",
       "min-bitrate=200 max-bitrate=500", 500'000, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!have_element(c.factory)) {
      ADD_FAILURE() << c.factory << " is not installed";
      continue;
    }
    SendingPipeline sender(c.encoder, group_secret_, "adaptive-bitrate=true " + c.limits);
    ASSERT_TRUE(sender.ok());
    ASSERT_TRUE(eventually([&] { return !sender.stat("listen-addresses").empty(); }));
    EXPECT_TRUE(eventually([&] { return sender.bitrate() == c.clamped; })) << sender.bitrate();

    GstHarness* source = start_source(sender.dial_address().c_str());
    GstStructure* report = sender.wait_message("p2psink-link-rate");
    ASSERT_NE(report, nullptr) << "no link rate message";
    EXPECT_STREQ(gst_structure_get_string(report, "peer-id"), text(source, "peer-id").c_str());
    guint64 rate = 0;
    EXPECT_TRUE(gst_structure_get_uint64(report, "delivery-rate-bps", &rate));
    EXPECT_GT(rate, 0u);
    gst_structure_free(report);
    // Loopback carries far more than the clamped bit rate: the encoder is raised, by steps no larger
    // than the probe's, and never past the ceiling.
    if (c.clamped < 500 * c.unit) {
      EXPECT_TRUE(eventually([&] { return sender.bitrate() > c.clamped; })) << sender.bitrate();
      EXPECT_LE(sender.bitrate(), c.clamped + c.clamped / 10 + c.unit);
    } else {
      std::this_thread::sleep_for(PROBE_INTERVAL * 2);
      EXPECT_EQ(sender.bitrate(), c.clamped) << "raised past the ceiling";
    }
    gst_harness_teardown(source);
    std::erase(harnesses_, source);
  }
}

// Off by default: the encoder keeps its bit rate whatever the link.
TEST_F(P2pSinkTest, WithoutAdaptiveBitrateTheEncoderIsLeftAlone) {
  if (!have_element("x264enc")) GTEST_SKIP() << "x264enc is not installed";
  SendingPipeline sender("x264enc name=encoder tune=zerolatency speed-preset=ultrafast bitrate=4000", group_secret_,
                         "max-bitrate=600");
  ASSERT_TRUE(sender.ok());
  ASSERT_TRUE(eventually([&] { return !sender.stat("listen-addresses").empty(); }));
  start_source(sender.dial_address().c_str());
  GstStructure* report = sender.wait_message("p2psink-link-rate");
  ASSERT_NE(report, nullptr) << "the link rate messages come without adaptation too";
  gst_structure_free(report);
  std::this_thread::sleep_for(PROBE_INTERVAL + MIN_CHANGE_INTERVAL);
  EXPECT_EQ(sender.bitrate(), 4000u);
}

// Through a 1 Mbit/s line the encoder, started at 4 Mbit/s on a picture of noise that fills it, is
// brought down to what the line carries, and its buffer (x264enc's default of 600 ms) to what the line
// carries in max-burst.
TEST_F(P2pSinkTest, AdaptiveBitrateFollowsARateLimitedLink) {
  if (!have_element("x264enc")) GTEST_SKIP() << "x264enc is not installed";
  SendingPipeline sender("x264enc name=encoder tune=zerolatency speed-preset=ultrafast key-int-max=30 bitrate=4000",
                         group_secret_, "adaptive-bitrate=true min-bitrate=100 max-bitrate=8000", "snow");
  ASSERT_TRUE(sender.ok());
  ASSERT_TRUE(eventually([&] { return !sender.stat("listen-addresses").empty(); }));
  constexpr double LINE_MBIT = 1.0;
  auto relay = test_support::RelayThread::start(sender.listen_port(), {},
                                                relay::LinkConfig{.rate_mbit = LINE_MBIT});
  ASSERT_TRUE(relay.has_value()) << relay.error();
  GstHarness* source = start_source(sender.dial_address((*relay)->port()).c_str());
  ASSERT_TRUE(eventually([&] { return counter(source, "admitted-peers") == 1; }));
  // Generous: the rate samples need a few round trips through the queue of the line, and each
  // change waits a second after the one before.
  EXPECT_TRUE(eventually([&] { return sender.bitrate() <= LINE_MBIT * 1000; }, std::chrono::seconds(30)))
      << "still at " << sender.bitrate() << " kbit/s; sink stats: " << sender.stats_text();
  constexpr guint X264ENC_DEFAULT_BUFFER_MS = 600;
  // Wide: the line's measured rate and the bit rate move with the load between the readings.
  auto buffer_fits_the_line = [&] {
    const guint ms = sender.encoder_uint("vbv-buf-capacity");
    return ms < X264ENC_DEFAULT_BUFFER_MS && ms * sender.bitrate() <= DEFAULT_MAX_BURST_MS * LINE_MBIT * 1000 * 2;
  };
  EXPECT_TRUE(eventually(buffer_fits_the_line))
      << sender.encoder_uint("vbv-buf-capacity") << " ms at " << sender.bitrate() << " kbit/s";
  // From then on the probing rises slowly towards the line and steps back when it fills: never far
  // above the line, never down to the floor. The bounds are wide: a loaded machine adds noise to the
  // rate samples.
  guint highest = 0;
  for (auto until = std::chrono::steady_clock::now() + 4 * PROBE_INTERVAL; std::chrono::steady_clock::now() < until;) {
    highest = std::max(highest, sender.bitrate());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_LE(highest, LINE_MBIT * 1250) << sender.stats_text();
  EXPECT_GE(sender.bitrate(), LINE_MBIT * 250) << sender.stats_text();
  gst_harness_teardown(source);
  std::erase(harnesses_, source);
}

}  // namespace
}  // namespace sorvane
