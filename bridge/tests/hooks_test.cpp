// Hooks on named elements: the RTSP source's session description and stream selection, RTP source
// statistics from a new SSRC, RTP header extensions at the depayloader, and the parser's counters,
// with the QoS fields that outlive a pipeline.
#include <arpa/inet.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "test_support.h"

namespace tamsel_test {
namespace {

// Guards sdp_texts, which the delegate appends to while the test thread polls it.
std::mutex sdp_mutex;
std::vector<std::string> sdp_texts;

// Copies the text, so nothing here depends on how long the caller keeps the string.
void on_sdp(const char* sdp) {
  std::lock_guard lock(sdp_mutex);
  sdp_texts.emplace_back(sdp);
}

// PROGRESS messages as "source code type".
std::mutex progress_mutex;
std::vector<std::string> progress_reports;

// A null source or code becomes "-", and a null text adds a suffix. An exact match on "src request
// 0" therefore also proves that the message carried a text.
void on_progress(const char* source, const char* code, const char* text, int32_t type) {
  std::lock_guard lock(progress_mutex);
  progress_reports.push_back(std::string(source ? source : "-") + " " + (code ? code : "-") + " " +
                             std::to_string(type) + (text != nullptr ? "" : " (no text)"));
}

// An RTSP server in the test process offering one session with an H.264 video stream (stream 0) and
// an audio stream (stream 1). It counts the SETUP requests it receives.
class TwoStreamRtspServer {
 public:
  // The server gets a main context of its own, because the default one is dispatched by the
  // bridge's main-loop thread. Everything is configured before the attach, and the thread starts
  // last. The signal handler and the thread both keep `this`, so the object must stay at one
  // address.
  TwoStreamRtspServer() {
    context_ = g_main_context_new();
    server_ = gst_rtsp_server_new();
    gst_rtsp_server_set_address(server_, "127.0.0.1");
    // Service "0" lets the system pick a free port; the real number is read back after the attach.
    gst_rtsp_server_set_service(server_, "0");
    GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
    // The server numbers its streams by payloader name: pay0 becomes stream 0 (video) and pay1
    // stream 1 (audio).
    gst_rtsp_media_factory_set_launch(
        factory,
        "( videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=30/1 ! "
        "x264enc tune=zerolatency speed-preset=ultrafast ! rtph264pay name=pay0 pt=96 "
        "audiotestsrc is-live=true ! audioconvert ! rtpL16pay name=pay1 pt=97 )");
    gst_rtsp_media_factory_set_shared(factory, TRUE);
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server_);
    // The mount points take over the factory reference, so only the mount points object is
    // released here.
    gst_rtsp_mount_points_add_factory(mounts, "/test", factory);
    g_object_unref(mounts);
    g_signal_connect(server_, "client-connected", G_CALLBACK(on_client_connected), this);
    // Attaching creates the listening socket, so the bound port can only be asked for after this
    // call.
    source_id_ = gst_rtsp_server_attach(server_, context_);
    port_ = gst_rtsp_server_get_bound_port(server_);
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    // Quitting before the loop runs would be lost; wait until it dispatches.
    eventually([this] { return g_main_loop_is_running(loop_); });
  }

  // The order matters: end the loop, join the thread, and only then destroy the source and drop
  // the references, when the loop thread can no longer be using them.
  ~TwoStreamRtspServer() {
    // The server thread owns the context while its loop runs, so the lambda is queued there and
    // the quit happens from inside the loop.
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
    // g_source_remove() searches only the default context, so the source has to be looked up in
    // this one.
    if (GSource* source = g_main_context_find_source_by_id(context_, source_id_)) g_source_destroy(source);
    g_main_loop_unref(loop_);
    g_object_unref(server_);
    g_main_context_unref(context_);
  }

  int port() const { return port_; }
  // Returns a copy made under the lock, since another SETUP may append while the caller reads.
  std::vector<std::string> setup_uris() const {
    std::lock_guard lock(mutex_);
    return setup_uris_;
  }

 private:
  // SETUP requests are signalled by the client object, not the server, so every new connection
  // gets its own handler.
  static void on_client_connected(GstRTSPServer*, GstRTSPClient* client, gpointer self) {
    g_signal_connect(client, "setup-request", G_CALLBACK(on_setup_request), self);
  }
  static void on_setup_request(GstRTSPClient*, GstRTSPContext* context, gpointer self) {
    auto* server = static_cast<TwoStreamRtspServer*>(self);
    // The URI is a newly allocated string: the vector copies it, then it is freed.
    gchar* uri = gst_rtsp_url_get_request_uri(context->uri);
    std::lock_guard lock(server->mutex_);
    server->setup_uris_.emplace_back(uri);
    g_free(uri);
  }

  GMainContext* context_ = nullptr;
  GstRTSPServer* server_ = nullptr;
  GMainLoop* loop_ = nullptr;
  guint source_id_ = 0;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  // One entry per SETUP request in order of arrival, guarded by mutex_.
  std::vector<std::string> setup_uris_;
};

class BridgeHooks : public ::testing::Test {
 protected:
  // Clearing the log keeps a contains() check from matching a line of an earlier test.
  void SetUp() override {
    ensure_initialized();
    LogRecorder::instance().clear();
  }
  // Runs even when an ASSERT ends the test early, so no pipeline reaches the next test. Delegates,
  // the stored RTP source and the QoS figures are not reset here.
  void TearDown() override { StopListening(); }
};

// The statistics text that a large buffer receives; empty while there is no RTP source.
std::string rtp_stats_text() {
  std::vector<uint8_t> buffer(64 * 1024);
  const int32_t written = GetRtpStats(buffer.data(), static_cast<int32_t>(buffer.size()));
  // The text has no terminating NUL, so the string is built from the returned length; the clamp
  // keeps the range valid should that ever be negative.
  return std::string(buffer.begin(), buffer.begin() + std::max(written, 0));
}

// Runs first in its process: before any SSRC there is nothing to report.
TEST_F(BridgeHooks, RtspSourceHooksDumpTheSdpSetUpStreamZeroAndTrackTheNewSsrc) {
  uint8_t untouched[8];
  std::memset(untouched, 0xAA, sizeof(untouched));
  EXPECT_EQ(GetRtpStats(untouched, sizeof(untouched)), 0);
  EXPECT_EQ(std::count(std::begin(untouched), std::end(untouched), 0xAA), 8);

  TwoStreamRtspServer server;
  ASSERT_NE(server.port(), 0);
  SetSdpDumpDelegate(on_sdp);
  SetBusProgressDelegate(on_progress);
  // With protocols=tcp the RTP data travels inside the RTSP connection, so no UDP ports are
  // involved.
  const std::string description = "rtspsrc name=src protocols=tcp location=rtsp://127.0.0.1:" +
                                  std::to_string(server.port()) +
                                  "/test ! rtph264depay ! h264parse ! fakesink";
  // A result of 1 only means that the state change did not fail at once. The RTSP exchange goes on
  // in the background, hence the polling below.
  ASSERT_EQ(StartListening(description.c_str(), "src", nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_TRUE(LogRecorder::instance().contains("rtspsrc callbacks added"));

  ASSERT_TRUE(eventually([] {
    std::lock_guard lock(sdp_mutex);
    return !sdp_texts.empty();
  }));
  {
    std::lock_guard lock(sdp_mutex);
    // The description lists both streams, although only one of them is set up later.
    EXPECT_NE(sdp_texts[0].find("m=video"), std::string::npos) << sdp_texts[0];
    EXPECT_NE(sdp_texts[0].find("m=audio"), std::string::npos) << sdp_texts[0];
  }
  // There is text only once a packet has introduced an SSRC, so this also shows that media is
  // flowing and that stream setup is over.
  ASSERT_TRUE(eventually([] { return !rtp_stats_text().empty(); }));
  EXPECT_TRUE(rtp_stats_text().starts_with("application/x-rtp-source-stats")) << rtp_stats_text();

  const auto setups = server.setup_uris();
  // A single SETUP for stream 0 means that the audio stream was skipped, not merely left unlinked.
  ASSERT_EQ(setups.size(), 1u);
  EXPECT_NE(setups[0].find("stream=0"), std::string::npos) << setups[0];

  EXPECT_EQ(StopListening(), 1);
  SetSdpDumpDelegate(nullptr);
  SetBusProgressDelegate(nullptr);
  {
    // The RTSP source reports its requests as progress: started (0), then completed (2).
    std::lock_guard lock(progress_mutex);
    EXPECT_NE(std::find(progress_reports.begin(), progress_reports.end(), "src request 0"), progress_reports.end());
    EXPECT_NE(std::find(progress_reports.begin(), progress_reports.end(), "src request 2"), progress_reports.end());
  }

  // The source outlives its pipeline; the text is cut at the capacity without a terminating NUL.
  const std::string full = rtp_stats_text();
  // More than 16 bytes guarantees that the capacity of 10 below really cuts the text.
  ASSERT_GT(full.size(), 16u);
  struct Case {
    const char* name;
    size_t capacity;
    size_t expected;
  };
  const Case cases[] = {
      {"zero capacity", 0, 0},
      {"shorter than the text", 10, 10},
      {"one short of the text", full.size() - 1, full.size() - 1},
      {"exactly the text", full.size(), full.size()},
      {"larger than the text", full.size() + 32, full.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 8 extra bytes reveal a write past the capacity. They also keep data() non-null at
    // capacity 0, so that case tests the length calculation and not the null check.
    std::vector<uint8_t> buffer(c.capacity + 8, 0xAA);
    EXPECT_EQ(GetRtpStats(buffer.data(), static_cast<int32_t>(c.capacity)), static_cast<int32_t>(c.expected));
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + c.expected), full.substr(0, c.expected));
    // For the largest case this covers 32 unused bytes plus the 8 guard bytes, and a terminating
    // NUL would show up here too.
    EXPECT_TRUE(std::all_of(buffer.begin() + c.expected, buffer.end(), [](uint8_t b) { return b == 0xAA; }));
  }
  EXPECT_EQ(GetRtpStats(nullptr, 100), 0);
  uint8_t byte = 0xAA;
  // A negative capacity must be refused before the conversion to size_t, which would turn -1 into
  // a huge limit.
  EXPECT_EQ(GetRtpStats(&byte, -1), 0);
  EXPECT_EQ(byte, 0xAA);
}

// Covers the rtpbin hook without RTSP: the description links udpsrc to a named rtpbin, and a
// second pipeline in the test sends the stream.
TEST_F(BridgeHooks, NamedRtpBinReportsTheNewestSsrc) {
  const uint16_t port = free_udp_port();
  const std::string description =
      "udpsrc port=" + std::to_string(port) +
      " caps=\"application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=100\" ! "
      "manager.recv_rtp_sink_0 rtpbin name=manager ! rtph264depay ! h264parse ! fakesink";
  ASSERT_EQ(StartListening(description.c_str(), nullptr, "manager", nullptr, nullptr, nullptr), 1);
  EXPECT_TRUE(LogRecorder::instance().contains("rtpbin callbacks added"));
  OwnPipeline sender(
      "videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=30/1 ! "
      "x264enc tune=zerolatency speed-preset=ultrafast ! rtph264pay pt=100 ssrc=305419896 ! "
      "udpsink host=127.0.0.1 port=" +
      std::to_string(port));
  ASSERT_TRUE(sender.started());
  // The source of an earlier test may still be stored, so non-empty text would prove nothing; the
  // wait is for the sender's own SSRC.
  EXPECT_TRUE(eventually([] { return rtp_stats_text().find("ssrc=(uint)305419896") != std::string::npos; }))
      << rtp_stats_text();
}

// Unlike a missing appsink, which makes StartListening return 0, a hook that finds no usable
// element only logs a line.
TEST_F(BridgeHooks, MissingOrMistypedHookElementsAreLoggedAndDoNotFailTheStart) {
  struct Case {
    const char* name;
    const char* rtspsrc;
    const char* rtpbin;
    const char* rtpdepay;
    const char* parser;
  };
  // The source has no "sink" pad, the sink no "src" pad, and neither has the hooked signals.
  const Case cases[] = {{"absent", "absent", "absent", "absent", "absent"},
                        {"another element type", "sink", "sink", "source", "sink"}};
  // The order follows the hook calls in StartListening, with the launch message last.
  const std::vector<std::string> expected = {"Named rtspsrc element not found", "Named rtpbin element not found",
                                             "Named rtpdepay element not found", "Named parser element not found",
                                             "Pipeline launched successfully"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stopping before the clear keeps the teardown lines of the previous case out of the
    // comparison; StartListening would otherwise log them itself.
    StopListening();
    LogRecorder::instance().clear();
    ASSERT_EQ(StartListening("videotestsrc name=source is-live=true ! fakesink name=sink", c.rtspsrc, c.rtpbin,
                             c.rtpdepay, c.parser, nullptr),
              1);
    EXPECT_EQ(LogRecorder::instance().bridge_texts(), expected);
  }
}

// One RTP header extension as the delegate reported it.
struct ExtensionRecord {
  uint16_t bits;
  // Counts 32-bit words, so data must hold word_length * 4 bytes.
  uint32_t word_length;
  std::vector<uint8_t> data;
  bool operator==(const ExtensionRecord&) const = default;
};

std::mutex extensions_mutex;
std::vector<ExtensionRecord> extensions;

// Copies the bytes during the call; a word_length of 2 reads 8 bytes.
void on_extension(uint16_t bits, uint32_t word_length, const uint8_t* data) {
  std::lock_guard lock(extensions_mutex);
  extensions.push_back({bits, word_length, std::vector<uint8_t>(data, data + word_length * 4)});
}

// An RTP packet (RFC 3550) with payload type 100 and, when `extension` is set, the X bit and a header
// extension of the given profile bits and data.
std::vector<uint8_t> rtp_packet(uint16_t sequence, std::optional<ExtensionRecord> extension) {
  // The fixed 12-byte header: version 2, payload type 100 with the marker clear, the sequence
  // number in network byte order, timestamp 1 and a constant SSRC.
  std::vector<uint8_t> packet = {0x80, 100, uint8_t(sequence >> 8), uint8_t(sequence), 0, 0, 0, 1, 0x11, 0x22, 0x33,
                                 0x44};
  if (extension) {
    // Sets the X bit, turning 0x80 into 0x90; a receiver then expects an extension header after
    // the SSRC.
    packet[0] |= 0x10;
    packet.push_back(uint8_t(extension->bits >> 8));
    packet.push_back(uint8_t(extension->bits));
    // The length leaves out the 4-byte extension header itself: two_words writes 0x00 0x02 and
    // then 8 data bytes. A length that disagrees with the data would shift the start of the
    // payload.
    packet.push_back(uint8_t(extension->word_length >> 8));
    packet.push_back(uint8_t(extension->word_length));
    packet.insert(packet.end(), extension->data.begin(), extension->data.end());
  }
  // One non-IDR slice NAL unit as payload.
  packet.insert(packet.end(), {0x41, 0x9a, 0x00, 0x01});
  return packet;
}

TEST_F(BridgeHooks, DepayloaderProbeReportsEachHeaderExtension) {
  SetRtpHeaderExtensionDumpDelegate(on_extension);
  const uint16_t port = free_udp_port();
  const std::string description =
      "udpsrc port=" + std::to_string(port) +
      " caps=\"application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=100\" ! "
      "rtph264depay name=depay ! fakesink";
  ASSERT_EQ(StartListening(description.c_str(), nullptr, nullptr, "depay", nullptr, nullptr), 1);
  EXPECT_TRUE(LogRecorder::instance().contains("Attached pad probe to rtpdepay"));

  const ExtensionRecord two_words{0xBEDE, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
  const ExtensionRecord one_word{0x1000, 1, {9, 10, 11, 12}};
  const ExtensionRecord last{0xABCD, 2, {8, 7, 6, 5, 4, 3, 2, 1}};
  // The X bit is set but the extension has no data; the expected list below shows that it is not
  // reported.
  const ExtensionRecord empty{0x0101, 0, {}};
  // The extension named last is in the final datagram, so its arrival marks the end of the input.
  // The packets without a report sit between the others to show that they do not stop the probe.
  const std::vector<std::vector<uint8_t>> datagrams = {
      rtp_packet(1, std::nullopt),
      rtp_packet(2, two_words),
      {0x80, 0x01, 0x02},  // too short to be RTP
      rtp_packet(3, empty),
      rtp_packet(4, one_word),
      rtp_packet(5, std::nullopt),
      rtp_packet(6, last),
  };
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (const auto& datagram : datagrams) {
    // Each sendto() is one datagram and so one packet for udpsrc; a partial send would spoil the
    // test, hence the size check.
    ASSERT_EQ(sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(datagram.size()));
  }
  close(fd);

  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(extensions_mutex);
    return std::find(extensions.begin(), extensions.end(), last) != extensions.end();
  }));
  // Stop before taking the lock: a streaming thread waiting in on_extension for this mutex would
  // keep the pipeline from stopping.
  EXPECT_EQ(StopListening(), 1);
  SetRtpHeaderExtensionDumpDelegate(nullptr);
  std::lock_guard lock(extensions_mutex);
  // Seven datagrams give three records; comparing the whole list also checks their order and rules
  // out duplicates.
  EXPECT_EQ(extensions, (std::vector<ExtensionRecord>{two_words, one_word, last}));
}

TEST_F(BridgeHooks, ParserCountsKeyAndDeltaUnitsAndQosFiguresOutliveThePipeline) {
  ASSERT_EQ(StartListening("videotestsrc num-buffers=30 ! video/x-raw,width=64,height=48,framerate=30/1 ! "
                           "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 ! h264parse name=parse ! "
                           "fakesink",
                           nullptr, nullptr, nullptr, "parse", nullptr),
            1);
  EXPECT_TRUE(LogRecorder::instance().contains("Attached frame counter to frame parser"));
  // Waiting for the sum lets the split be checked afterwards, so a wrong split fails below with
  // its numbers instead of timing out here.
  ASSERT_TRUE(eventually([] { return GetVideoStats().key_frames + GetVideoStats().delta_frames == 30; }));
  // With a key frame interval of 30, the 30 frames are one key frame followed by 29 delta frames.
  EXPECT_EQ(GetVideoStats().key_frames, 1);
  EXPECT_EQ(GetVideoStats().delta_frames, 29);

  // Every buffer is held up longer than a frame lasts, so the sink drops late ones and posts QoS.
  ASSERT_EQ(StartListening("videotestsrc is-live=true ! video/x-raw,width=64,height=48,framerate=30/1 ! "
                           "identity sleep-time=60000 ! fakesink sync=true qos=true max-lateness=1000000",
                           nullptr, nullptr, nullptr, nullptr, nullptr),
            1);
  // StartListening zeroes both counters, and no parser is named this time, so nothing raises them
  // again.
  EXPECT_EQ(GetVideoStats().key_frames, 0);
  EXPECT_EQ(GetVideoStats().delta_frames, 0);
  // Each buffer is delayed by 60 ms while a frame lasts about 33 ms, so lateness grows past the
  // allowed 1 ms.
  ASSERT_TRUE(eventually([] { return GetVideoStats().dropped > 0; }));

  // This fakesink neither syncs to the clock nor has QoS enabled, so the figures read below come
  // from the previous pipeline.
  ASSERT_EQ(StartListening("videotestsrc is-live=true ! fakesink", nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  // By now the old bus watch is removed and its main-loop thread joined, so no late QoS message
  // can change the record.
  const VideoStats kept = GetVideoStats();
  EXPECT_EQ(kept.key_frames, 0);
  EXPECT_EQ(kept.delta_frames, 0);
  EXPECT_GT(kept.dropped, 0u);
  EXPECT_GT(kept.running_time, 0u);
  EXPECT_GT(kept.jitter, 0);
  // Waiting for PLAYING gives the new pipeline a chance to overwrite the figures before the second
  // snapshot.
  ASSERT_TRUE(eventually([] { return IsPlaying(); }));
  const VideoStats later = GetVideoStats();
  EXPECT_EQ(std::memcmp(&kept, &later, sizeof(VideoStats)), 0);
}

}  // namespace
}  // namespace tamsel_test
