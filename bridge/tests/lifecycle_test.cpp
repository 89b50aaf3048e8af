// Pipeline lifecycle through the C interface: launch results and log texts, replacement of a running
// pipeline, ERROR handling on the main-loop thread, IsPlaying, and frames reaching the host.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test_support.h"

namespace tamsel_test {
namespace {

// What the texture callback saw: every frame's geometry and size.
struct FrameRecord {
  // The data pointer itself is not kept; only whether it was non-null is noted, so no frame memory
  // is touched after the callback returns.
  int32_t width;
  int32_t height;
  uint64_t size;
  bool data_present;
};

// Guards frames, which the texture callback fills while a test reads it. std::mutex is not
// recursive, so a test that holds it must not call frame_count().
std::mutex frames_mutex;
std::vector<FrameRecord> frames;

void on_frame(int32_t width, int32_t height, const uint8_t* data, uint64_t size) {
  std::lock_guard lock(frames_mutex);
  frames.push_back({width, height, size, data != nullptr});
}

size_t frame_count() {
  std::lock_guard lock(frames_mutex);
  return frames.size();
}

// Bus events in arrival order, tagged by kind, so that tests can check what came after what.
struct BusEvent {
  std::string kind;
  // For "state" events this is the element name; for "error" events it is the name and the message
  // joined as "name: message".
  std::string source;
  int32_t new_state;
  std::thread::id thread;
  // What IsPlaying() returned inside the state callback; "error" events leave it false.
  bool playing_during_call = false;
};

std::mutex events_mutex;
std::vector<BusEvent> events;

void on_state_change(const char* source, int32_t, int32_t new_state, int32_t) {
  std::lock_guard lock(events_mutex);
  // IsPlaying() is sampled here and not later in the test, because the flag may change again once
  // the callback has returned.
  events.push_back({"state", source != nullptr ? source : "", new_state, std::this_thread::get_id(), IsPlaying()});
}

void on_bus_error(const char* source, const char* message) {
  std::lock_guard lock(events_mutex);
  events.push_back({"error", std::string(source != nullptr ? source : "") + ": " + (message ? message : ""), 0,
                    std::this_thread::get_id()});
}

// -1 means the callback has not finished a stop yet; any other value is what StopListening
// returned there.
std::atomic<int32_t> stop_result_in_callback{-1};

// Stops the pipeline from inside the ERROR callback, on the main-loop thread.
void on_bus_error_stop(const char* source, const char* message) {
  // Recording comes first and releases events_mutex on return, so the stop below runs without that
  // lock held.
  on_bus_error(source, message);
  stop_result_in_callback.store(StopListening());
}

// Returns a copy, so a test can loop over it while further callbacks append. It takes events_mutex
// itself and must not be called with that lock held.
std::vector<BusEvent> events_of(const std::string& kind) {
  std::lock_guard lock(events_mutex);
  std::vector<BusEvent> out;
  for (const BusEvent& event : events) {
    if (event.kind == kind) out.push_back(event);
  }
  return out;
}

// Gives each test no current pipeline, empty recorders and all three callbacks set. The recorders
// are process-wide, so without the clearing a test would see what an earlier one left behind.
class BridgeLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_initialized();
    // Stopping precedes the clearing, so the texts and events of this stop are wiped too.
    StopListening();
    LogRecorder::instance().clear();
    {
      std::lock_guard lock(frames_mutex);
      frames.clear();
    }
    {
      std::lock_guard lock(events_mutex);
      events.clear();
    }
    SetTextureCreationDelegate(on_frame);
    SetStateChangeDelegate(on_state_change);
    SetBusErrorDelegate(on_bus_error);
  }
  void TearDown() override {
    // The pipeline is stopped while the callbacks are still set; they are taken away afterwards.
    StopListening();
    SetTextureCreationDelegate(nullptr);
    SetStateChangeDelegate(nullptr);
    SetBusErrorDelegate(nullptr);
  }

  static std::vector<std::string> bridge_texts() { return LogRecorder::instance().bridge_texts(); }
};

// What a stop logs when it finds a pipeline. Tests compare whole vectors, so both the order and
// the absence of other bridge texts count.
const std::vector<std::string> TEARDOWN_TEXTS = {"Previous pipeline exists, stopping it...",
                                                 "Pipeline cleanup completed"};

// The parser's own error text for a description, the text StartListening must forward.
std::string parser_error_text(const char* description) {
  GError* error = nullptr;
  GstElement* element = gst_parse_launch(description, &error);
  std::string text = error != nullptr ? error->message : "";
  if (error != nullptr) g_error_free(error);
  // gst_parse_launch can return an element together with an error when the error is recoverable,
  // so the two are released independently.
  if (element != nullptr) gst_object_unref(element);
  return text;
}

// Each case starts a description, compares the texts, then stops and compares again. The stop
// texts reveal whether the start left a pipeline current: an empty list means it left none, even
// where the start itself failed.
TEST_F(BridgeLifecycle, StartResultsLogTextsAndWhatStopFindsAfterwards) {
  struct Case {
    const char* name;
    const char* description;
    const char* appsink_name;
    int32_t result;
    std::vector<std::string> start_texts;
    bool forwards_parser_error;
    std::vector<std::string> stop_texts;
  };
  // Two failures differ in what they leave. With the application sink missing, the start returns 0
  // after one text and the later stop logs the two teardown texts. With PLAYING refused, the start
  // logs three texts, teardown included, and the stop logs none.
  const std::vector<Case> cases = {
      {"unparsable description", "fakesrc ! (", nullptr, 0, {"Pipeline launch failed"}, false, {}},
      {"unknown lone element", "nosuchelement_tamsel", nullptr, 0, {"Pipeline launch failed"}, false, {}},
      {"recoverable error: unknown element in a chain", "fakesrc ! nosuchelement_tamsel ! fakesink", nullptr, 0, {},
       true, TEARDOWN_TEXTS},
      {"recoverable error: link failure", "fakesrc ! video/x-raw ! audioconvert ! fakesink", nullptr, 0, {}, true,
       TEARDOWN_TEXTS},
      {"application sink missing", "fakesrc is-live=true ! fakesink", "sink", 0, {"Appsink element not found"}, false,
       TEARDOWN_TEXTS},
      {"named sink is not an application sink", "fakesrc is-live=true ! fakesink name=sink", "sink", 0,
       {"Appsink element not found"}, false, TEARDOWN_TEXTS},
      {"PLAYING refused", "filesrc location=/nonexistent/tamsel/file ! fakesink", nullptr, 0,
       {"failed to set pipeline as PLAYING", TEARDOWN_TEXTS[0], TEARDOWN_TEXTS[1]}, false, {}},
      {"no application sink named", "fakesrc is-live=true ! fakesink", nullptr, 1, {"Pipeline launched successfully"},
       false, TEARDOWN_TEXTS},
      {"lone application sink", "appsink name=sink", "sink", 1, {"Pipeline launched successfully"}, false,
       TEARDOWN_TEXTS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogRecorder::instance().clear();
    EXPECT_EQ(StartListening(c.description, nullptr, nullptr, nullptr, nullptr, c.appsink_name), c.result);
    // bridge_texts() keeps only the bridge's fixed texts, so a forwarded parser error does not
    // show up here and is checked separately below.
    EXPECT_EQ(bridge_texts(), c.start_texts);
    if (c.forwards_parser_error) {
      // Parsing the same description again yields the expected text, so the test does not depend
      // on the wording of the installed GStreamer. The non-empty check proves that the parser
      // really reports an error for this case.
      const std::string expected = parser_error_text(c.description);
      ASSERT_FALSE(expected.empty());
      EXPECT_TRUE(LogRecorder::instance().contains(expected)) << expected;
    }
    // Checked for failed starts only, since a launched pipeline may reach PLAYING at any moment
    // after the call.
    if (c.result == 0) {
      EXPECT_FALSE(IsPlaying());
    }

    // Separates the texts of the stop from those of the start.
    LogRecorder::instance().clear();
    EXPECT_EQ(StopListening(), 1);
    EXPECT_EQ(bridge_texts(), c.stop_texts);
    EXPECT_FALSE(IsPlaying());
  }
}

TEST_F(BridgeLifecycle, StopWithNothingCurrentLogsNothing) {
  // SetUp has already stopped everything, so even the first round finds nothing; the second shows
  // that repeating the call changes nothing.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(StopListening(), 1);
    EXPECT_FALSE(IsPlaying());
  }
  EXPECT_TRUE(bridge_texts().empty());
}

TEST_F(BridgeLifecycle, IsPlayingFollowsThePipelineAndSecondStartReplacesTheFirst) {
  ASSERT_EQ(StartListening("videotestsrc name=source is-live=true ! fakesink name=first", nullptr, nullptr, nullptr, nullptr,
                           nullptr),
            1);
  // Polled, because the flag follows a bus message handled on another thread and may still be
  // false when StartListening returns.
  ASSERT_TRUE(eventually([] { return IsPlaying(); }));
  // Children reach PLAYING before the pipeline; only the pipeline's own message sets the flag.
  auto playing_sources = [] {
    std::vector<std::string> sources;
    for (const BusEvent& event : events_of("state")) {
      if (event.new_state == GST_STATE_PLAYING) sources.push_back(event.source);
    }
    return sources;
  };
  EXPECT_NE(std::find(playing_sources().begin(), playing_sources().end(), "first"), playing_sources().end());
  // Keeps the loop from passing emptily: if no pipeline message had arrived, the comparisons for
  // the child elements alone would still hold.
  bool pipeline_reported = false;
  for (const BusEvent& event : events_of("state")) {
    EXPECT_NE(event.thread, std::this_thread::get_id());
    if (event.new_state != GST_STATE_PLAYING) continue;
    // The parser names the top-level pipeline "pipeline<n>"; its elements carry the names given here.
    const bool is_pipeline = event.source.starts_with("pipeline");
    pipeline_reported |= is_pipeline;
    // For the sink "first" the flag must still be false during the call; for a source such as
    // "pipeline0" it must already be true.
    EXPECT_EQ(event.playing_during_call, is_pipeline) << event.source;
  }
  EXPECT_TRUE(pipeline_reported);

  // Texts and events are emptied while the first pipeline still runs, so whatever is recorded from
  // here on belongs to its teardown or to the second pipeline.
  LogRecorder::instance().clear();
  {
    std::lock_guard lock(events_mutex);
    events.clear();
  }
  ASSERT_EQ(StartListening("videotestsrc is-live=true ! fakesink name=second", nullptr, nullptr, nullptr, nullptr,
                           nullptr),
            1);
  // The order shows that the old pipeline is fully cleaned up before the new one is reported as
  // launched.
  EXPECT_EQ(bridge_texts(), (std::vector<std::string>{"Previous pipeline exists, stopping it...",
                                                      "Pipeline cleanup completed", "Pipeline launched successfully"}));
  // Waits for the new sink's own event as well as the flag, so the check below runs over events
  // that surely include the second pipeline's.
  ASSERT_TRUE(eventually([&] {
    auto sources = playing_sources();
    return std::find(sources.begin(), sources.end(), "second") != sources.end() && IsPlaying();
  }));
  // The first pipeline's teardown happened with its watch removed: none of its elements reported.
  for (const BusEvent& event : events_of("state")) EXPECT_NE(event.source, "first");

  EXPECT_EQ(StopListening(), 1);
  EXPECT_FALSE(IsPlaying());
}

// Two branches that each fail after their first buffer: two ERROR messages are posted almost at once.
constexpr const char* TWO_ERRORS_DESCRIPTION =
    "videotestsrc is-live=true ! identity name=first error-after=1 ! fakesink "
    "videotestsrc is-live=true ! identity name=second error-after=1 ! fakesink";

TEST_F(BridgeLifecycle, ErrorReachesTheHostOnceAndEndsBusDispatch) {
  ASSERT_EQ(StartListening(TWO_ERRORS_DESCRIPTION, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  ASSERT_TRUE(eventually([] { return !events_of("error").empty(); }));
  // This runs right after the callback recorded the event, so the flag has to be down by the time
  // the host hears of the error.
  EXPECT_FALSE(IsPlaying());
  EXPECT_EQ(StopListening(), 1);
  // StopListening joined the main-loop thread: every callback that will ever come has come.
  const auto errors = events_of("error");
  ASSERT_EQ(errors.size(), 1u);
  // Which branch fails first is not fixed, so only the message part is checked and not the element
  // name.
  EXPECT_NE(errors[0].source.find("Failed after iterations as requested."), std::string::npos) << errors[0].source;
  EXPECT_NE(errors[0].thread, std::this_thread::get_id());
  // Taken only after events_of() has returned, because that function locks the same mutex.
  std::lock_guard lock(events_mutex);
  EXPECT_EQ(events.back().kind, "error") << "a bus callback arrived after the ERROR";
}

TEST_F(BridgeLifecycle, StopFromTheErrorCallbackRunsOnTheMainLoopThreadWithoutJoiningIt) {
  // The variable outlives a single test, so a result left from an earlier run would end the wait
  // below at once.
  stop_result_in_callback.store(-1);
  // Replaces the callback from SetUp before the start, so the first ERROR already finds the
  // stopping one.
  SetBusErrorDelegate(on_bus_error_stop);
  ASSERT_EQ(StartListening(TWO_ERRORS_DESCRIPTION, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  ASSERT_TRUE(eventually([] { return stop_result_in_callback.load() != -1; }));
  EXPECT_EQ(stop_result_in_callback.load(), 1);
  EXPECT_TRUE(LogRecorder::instance().wait_for("Pipeline cleanup completed"));
  EXPECT_FALSE(IsPlaying());
  const auto errors = events_of("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].thread, std::this_thread::get_id());

  // Nothing is current any more, and a new pipeline starts while the old loop thread winds down.
  LogRecorder::instance().clear();
  EXPECT_EQ(StopListening(), 1);
  EXPECT_TRUE(bridge_texts().empty());
  // The recording-only callback returns before the new start; otherwise an ERROR there would stop
  // that pipeline too.
  SetBusErrorDelegate(on_bus_error);
  ASSERT_EQ(StartListening("videotestsrc is-live=true ! fakesink", nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_TRUE(eventually([] { return IsPlaying(); }));
}

// The sender of the frame tests: H.264 over RTP with payload type 100 to a loopback port.
std::string sender_description(uint16_t port, int width, int height) {
  // With key-int-max=10 at 30 frames per second a key frame comes at least every third of a
  // second, and config-interval=1 repeats the parameter sets each second, so a receiver that
  // misses the first packets can soon decode.
  return "videotestsrc is-live=true ! video/x-raw,format=I420,width=" + std::to_string(width) + ",height=" +
         std::to_string(height) +
         ",framerate=30/1 ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=10 ! "
         "rtph264pay pt=100 config-interval=1 ! udpsink host=127.0.0.1 port=" +
         std::to_string(port);
}

TEST_F(BridgeLifecycle, FramesReachTheTextureCallbackWithCapsGeometryAndBgraSize) {
  struct Case {
    const char* name;
    bool default_description;
    int width;
    int height;
  };
  // 180 is no multiple of the 16-line macroblock: the decoder crops, and the size must follow the caps.
  const Case cases[] = {
      {"own description", false, 320, 180},
      {"default description", true, 176, 144},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(frames_mutex);
      frames.clear();
    }
    // A null description makes the bridge use its built-in one, whose port the test cannot choose,
    // so the sender has to aim at 60101.
    const uint16_t port = c.default_description ? 60101 : free_udp_port();
    ASSERT_NE(port, 0);
    const std::string description =
        "udpsrc port=" + std::to_string(port) +
        " ! application/x-rtp,payload=100 ! rtph264depay ! h264parse ! avdec_h264 ! videoconvert ! "
        "video/x-raw,format=BGRA ! appsink name=sink";
    // The receiver starts before the sender, so its socket is meant to be open when the first
    // packets come.
    ASSERT_EQ(StartListening(c.default_description ? nullptr : description.c_str(), nullptr, nullptr, nullptr,
                             nullptr, "sink"),
              1);
    OwnPipeline sender(sender_description(port, c.width, c.height));
    ASSERT_TRUE(sender.started());
    ASSERT_TRUE(eventually([] { return frame_count() >= 5; }));
    EXPECT_TRUE(IsPlaying());
    EXPECT_EQ(StopListening(), 1);
    // Read before the lock below, since frame_count() takes frames_mutex itself.
    const size_t after_stop = frame_count();

    std::lock_guard lock(frames_mutex);
    EXPECT_EQ(frames.size(), after_stop) << "a frame arrived after StopListening returned";
    for (const FrameRecord& frame : frames) {
      EXPECT_EQ(frame.width, c.width);
      EXPECT_EQ(frame.height, c.height);
      // For 320x180 this is 230400 bytes. The coded picture is 192 lines high, which would give
      // 245760, so a size taken from the uncropped picture fails here. The cast makes the product
      // 64-bit.
      EXPECT_EQ(frame.size, static_cast<uint64_t>(c.width) * c.height * 4);
      EXPECT_TRUE(frame.data_present);
    }
  }
}

TEST_F(BridgeLifecycle, WithoutAnApplicationSinkNameNoFrameIsDelivered) {
  const uint16_t port = free_udp_port();
  const std::string description =
      "udpsrc port=" + std::to_string(port) +
      " ! application/x-rtp,payload=100 ! rtph264depay ! h264parse name=parse ! avdec_h264 ! videoconvert ! "
      "video/x-raw,format=BGRA ! appsink name=sink";
  // The parser probe shows that frames flow while the sink keeps them to itself.
  ASSERT_EQ(StartListening(description.c_str(), nullptr, nullptr, nullptr, "parse", nullptr), 1);
  OwnPipeline sender(sender_description(port, 160, 120));
  // Key and delta frames are added up, since either kind proves that video passed the parser.
  ASSERT_TRUE(eventually([] { return GetVideoStats().key_frames + GetVideoStats().delta_frames >= 10; }));
  // Stopping first means the count below is not taken while frames are still flowing.
  EXPECT_EQ(StopListening(), 1);
  EXPECT_EQ(frame_count(), 0u);
}

}  // namespace
}  // namespace tamsel_test
