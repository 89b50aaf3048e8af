// The element as GStreamer runs it, with a real node on loopback sending to it. The program runs in a
// network namespace of its own (the element's node announces itself by mDNS).
#include <gst/app/gstappsink.h>
#include <gst/base/gstpushsrc.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gst-plugin/src/common/peer_messages.h"
#include "gst-plugin/src/p2psrc/imp.h"
#include "gst-plugin/src/testing/bus_errors.h"
#include "gst-plugin/src/testing/gst_log_capture.h"
#include "gst-plugin/src/testing/peer_entries.h"
#include "p2p/video_meta.h"
#include "p2p/node_launch.h"
#include "runtime/gst/gst_ref.h"
#include "tests/node/node_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/process_usage.h"

namespace sorvane {
namespace {

using namespace std::chrono_literals;
using p2p::data_link::FrameKind;
using p2p::data_link::LinkFrame;
using p2p::testing::Group;
using p2p::testing::LogCapture;
using testing::GstLogCapture;
using testing::PostedError;
using ElementRef = rt::gst::ObjectRef<GstElement>;

std::string group_secret(const Group& group) { return p2p::testing::secret_text_of(group.keypair); }

// The text a node launch refuses `settings` with.
std::string launch_error(const p2p::NodeSettings& settings) {
  // A launch that is accepted gives "". A test that takes its expected text from here must check
  // that it is not empty.
  auto launched = p2p::launch_node(settings, "test");
  return launched ? "" : launched.error().error.message();
}

// A missing field and a field of another type both read as "". The text is copied, so it may
// outlive the structure, as it must when the structure is a temporary.
std::string string_field(const GstStructure* structure, const char* name) {
  const char* value = gst_structure_get_string(structure, name);
  return value == nullptr ? "" : value;
}

// `p2psrc ! appsink` in a pipeline whose bus the test reads.
class Pipeline {
 public:
  // The bin takes over both elements, so src_ and sink_ are borrowed pointers that stay valid as
  // long as pipeline_. With sync off the app sink hands buffers over without waiting for their
  // timestamps, and its queue of 1000 lets a test pull late.
  Pipeline() {
    pipeline_ = ElementRef::adopt_floating(gst_pipeline_new(nullptr));
    src_ = gst_element_factory_make("p2psrc", nullptr);
    sink_ = gst_element_factory_make("appsink", nullptr);
    g_object_set(sink_, "sync", FALSE, "max-buffers", 1000u, nullptr);
    gst_bin_add_many(GST_BIN(pipeline_.get()), src_, sink_, nullptr);
    gst_element_link(src_, sink_);
    bus_ = rt::gst::ObjectRef<GstBus>::adopt(gst_element_get_bus(pipeline_.get()));
  }
  // Runs before the members release their references, because GStreamer wants elements in NULL by
  // then. It also ends the source's run when a test returns early.
  ~Pipeline() { gst_element_set_state(pipeline_.get(), GST_STATE_NULL); }

  GstElement* src() const { return src_; }
  // A start failure shows at once; the app sink prerolls only when a buffer comes, so ASYNC is not waited for.
  GstStateChangeReturn set_state(GstState state) { return gst_element_set_state(pipeline_.get(), state); }
  // Asks the source itself, since the pipeline may still be waiting for the app sink to preroll.
  // The zero timeout reports the present state without waiting.
  GstState src_state() const {
    GstState state = GST_STATE_VOID_PENDING;
    gst_element_get_state(src_, &state, nullptr, 0);
    return state;
  }
  // The next ERROR message on the bus, or an empty one after 10 seconds.
  PostedError next_posted_error() { return testing::pop_error(bus_.get(), 10 * GST_SECOND); }
  // The text of the next ERROR message on the bus, or "" after 10 seconds.
  std::string next_error() { return next_posted_error().message; }
  GstBus* bus() const { return bus_.get(); }
  // The next WARNING or ERROR message's type and text, or nothing after 20 seconds.
  std::optional<std::pair<GstMessageType, std::string>> next_warning_or_error(GstClockTime timeout = 20 * GST_SECOND) {
    // The filtered pop discards messages of other types that lie ahead of a match, so peer
    // messages queued before the warning or error are gone afterwards.
    auto types = static_cast<GstMessageType>(GST_MESSAGE_WARNING | GST_MESSAGE_ERROR);
    GstMessage* message = gst_bus_timed_pop_filtered(bus_.get(), timeout, types);
    if (message == nullptr) return std::nullopt;
    GError* error = nullptr;
    gchar* debug = nullptr;
    const GstMessageType type = GST_MESSAGE_TYPE(message);
    // Each parse function accepts only its own message type, so the type picks the function.
    if (type == GST_MESSAGE_WARNING) {
      gst_message_parse_warning(message, &error, &debug);
    } else {
      gst_message_parse_error(message, &error, &debug);
    }
    // The text is copied before the error that owns it is freed. Both release calls below accept
    // null.
    std::pair<GstMessageType, std::string> result(type, error != nullptr ? error->message : "");
    g_clear_error(&error);
    g_free(debug);
    gst_message_unref(message);
    return result;
  }
  // The next peer message of the element, or null after 20 seconds.
  rt::gst::StructurePtr next_peer_message() {
    // Waits in slices of one second so that the deadline is checked while the bus is silent. Other
    // messages are popped and dropped on the way, errors and warnings included, so a test that
    // needs those has to read them first.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      GstMessage* message = gst_bus_timed_pop_filtered(bus_.get(), GST_SECOND, GST_MESSAGE_ELEMENT);
      if (message == nullptr) continue;
      // The message owns its structure, so a copy is taken before the message is released.
      rt::gst::StructurePtr structure;
      if (gst_message_has_name(message, PEER_MESSAGE_NAME))
        structure.reset(gst_structure_copy(gst_message_get_structure(message)));
      gst_message_unref(message);
      if (structure) return structure;
    }
    return nullptr;
  }
  // Each call reads a new snapshot, and the caller owns it. Values from two calls may belong to
  // different moments.
  rt::gst::StructurePtr stats() const {
    GstStructure* stats = nullptr;
    g_object_get(src_, "stats", &stats, nullptr);
    return rt::gst::StructurePtr(stats);
  }
  // The element's node as a dial address: its loopback listen address with its peer id.
  std::optional<netstack::Multiaddr> dial_address() const {
    // The listen address is known only some time after the start, so the statistics are polled
    // until it shows up. With "A,B" as the list the result is A followed by "/p2p/" and the peer
    // id; without a comma the whole text is taken.
    std::string address;
    std::string peer;
    bool known = test_support::eventually([&] {
      // The `this->` is needed: inside its own initializer the local name `stats` would already
      // hide the method.
      auto stats = this->stats();
      std::string addresses = string_field(stats.get(), "listen-addresses");
      peer = string_field(stats.get(), "peer-id");
      address = addresses.substr(0, addresses.find(','));
      return !address.empty();
    });
    if (!known) return std::nullopt;
    auto parsed = netstack::Multiaddr::parse(address + "/p2p/" + peer);
    return parsed ? std::optional(*parsed) : std::nullopt;
  }
  // The next sample's caps text and payload, or nothing after 20 seconds.
  std::optional<std::pair<std::string, std::string>> pull() {
    // Null means that the time ran out or the stream ended; both come back as nothing.
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), 20 * GST_SECOND);
    if (sample == nullptr) return std::nullopt;
    gchar* caps = gst_caps_to_string(gst_sample_get_caps(sample));
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    EXPECT_TRUE(GST_BUFFER_PTS_IS_VALID(buffer)) << "the base source stamps every buffer with running time";
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_READ);
    // Built from pointer and size, because a payload may contain zero bytes.
    std::pair<std::string, std::string> result(caps, std::string(reinterpret_cast<char*>(map.data), map.size));
    gst_buffer_unmap(buffer, &map);
    g_free(caps);
    gst_sample_unref(sample);
    return result;
  }

 private:
  ElementRef pipeline_;
  GstElement* src_;
  GstElement* sink_;
  rt::gst::ObjectRef<GstBus> bus_;
};

// The element's address is the only one to dial. Without an identity the configuration keeps the
// one it came with.
p2p::swarm::NodeConfig sender_config(const Group& group, const netstack::Multiaddr& element,
                                     const std::optional<netstack::Keypair>& identity) {
  auto config = p2p::testing::loopback_config(group, {element});
  if (identity) config.identity_keypair = *identity;
  return config;
}

// A node of the group that dials the element and sends to it.
struct Sender {
  // The members are initialized in the order they are declared. `node` has to stay first there,
  // since the other two are obtained from its handle.
  Sender(const Group& group, const netstack::Multiaddr& element,
         const std::optional<netstack::Keypair>& identity = std::nullopt)
      : node(p2p::testing::start_node(sender_config(group, element, identity))),
        notifications(node.handle.peer_notifications()),
        frames(node.handle.frame_sender()) {}

  // True once this side has been told of the connection. The element reports it separately with a
  // peer message, which the fixture waits for as well.
  bool admitted() { return p2p::testing::wait_notification(notifications, true).has_value(); }
  // A failed assertion leaves only this function, so the calling test goes on and fails later at
  // the frame it misses.
  void publish(FrameKind kind, uint32_t sequence, std::string payload) {
    ASSERT_TRUE(publish(LinkFrame{kind, sequence, rt::Bytes::copy_from(payload)}));
  }
  // Metadata travels as a frame of its own kind with sequence 0, apart from the numbering of the
  // video frames.
  void publish_meta(p2p::VideoCodec codec, std::string codec_data) {
    auto meta = p2p::encode_video_meta(p2p::VideoMeta{.codec = codec, .codec_data = rt::Bytes::copy_from(codec_data)});
    ASSERT_TRUE(publish(LinkFrame{FrameKind::VideoMetaFrame, 0, meta}));
  }
  std::string peer_id() const { return node.handle.local_peer_id().to_base58(); }
  // Gives up after 10 seconds and returns false, so a blocked connection cannot hang a test here.
  bool publish(LinkFrame frame) {
    return frames.publish_until(std::move(frame), rt::CancellationToken::deadline_after(10s)).has_value();
  }

  p2p::testing::RunningNode node;
  p2p::PeerNotifications notifications;
  p2p::FrameSender frames;
};

// Gives every test a group of its own, along with the steps that bring a sender to the element. An
// element and its senders have to use the same group for an admission.
class P2pSrcTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    ASSERT_TRUE(register_p2psrc(nullptr));
    // Installed before an element starts, so this is the process's first logger. The test about
    // repeated logger installation depends on that order.
    LogCapture::install("info");
  }

  // A started (PAUSED) pipeline whose element has a node the sender has been admitted by.
  std::unique_ptr<Sender> connect(Pipeline& pipeline, GstState state) {
    // The order matters: the element must run before it has an address, and the sender needs that
    // address. The element's peer message is taken off the bus at the end, so the next one a test
    // reads is about a later change. A step that fails gives null.
    g_object_set(pipeline.src(), "group-secret", group_secret(group_).c_str(), nullptr);
    // An assertion that returns cannot be used in a function with a result. A failed start is
    // recorded here, and the missing address then ends the function.
    EXPECT_NE(pipeline.set_state(state), GST_STATE_CHANGE_FAILURE);
    auto address = pipeline.dial_address();
    if (!address) return nullptr;
    auto sender = std::make_unique<Sender>(group_, *address);
    if (!sender->admitted() || !pipeline.next_peer_message()) return nullptr;
    return sender;
  }
  // A further sender admitted by the already started element.
  std::unique_ptr<Sender> add_sender(Pipeline& pipeline, const std::optional<netstack::Keypair>& identity = std::nullopt) {
    // Takes its peer message off the bus just as connect does, so both leave the bus in the same
    // condition.
    auto address = pipeline.dial_address();
    if (!address) return nullptr;
    auto sender = std::make_unique<Sender>(group_, *address, identity);
    if (!sender->admitted() || !pipeline.next_peer_message()) return nullptr;
    return sender;
  }

  Group group_;
};

TEST_F(P2pSrcTest, PropertiesStartUnsetAndRoundTrip) {
  // No bin takes this element over, so the test claims the floating reference itself.
  ElementRef src = ElementRef::adopt_floating(gst_element_factory_make("p2psrc", nullptr));
  gchar* filtered = nullptr;
  gchar* log_config = nullptr;
  // Starts at 1, so reading 0 shows that the property was really delivered.
  guint jitter = 1;
  g_object_get(src.get(), "filtered-peer", &filtered, "log-config", &log_config, "jitter-buffer", &jitter, nullptr);
  EXPECT_EQ(filtered, nullptr);
  EXPECT_EQ(log_config, nullptr);
  EXPECT_EQ(jitter, 0u);

  struct Case {
    const char* name;
    const char* property;
    const char* value;
    const char* read_back;
  };
  // The cases run in order on one element. The empty text therefore meets a filtered peer that was
  // set just before and has to remove it, not merely leave it unset.
  const Case cases[] = {
      {"filtered peer", "filtered-peer", "12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo",
       "12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo"},
      {"empty filtered peer reads as unset", "filtered-peer", "", nullptr},
      {"null clears the filtered peer", "filtered-peer", nullptr, nullptr},
      {"log config", "log-config", "p2p=debug", "p2p=debug"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_object_set(src.get(), c.property, c.value, nullptr);
    gchar* value = nullptr;
    g_object_get(src.get(), c.property, &value, nullptr);
    EXPECT_STREQ(value, c.read_back);
    g_free(value);
  }
  // The largest value must come back unchanged, which shows that the property covers the full
  // range of its type.
  g_object_set(src.get(), "jitter-buffer", G_MAXUINT32, nullptr);
  g_object_get(src.get(), "jitter-buffer", &jitter, nullptr);
  EXPECT_EQ(jitter, G_MAXUINT32);

  for (const char* secret : {"peer-secret", "group-secret"}) {
    SCOPED_TRACE(secret);
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(src.get()), secret);
    ASSERT_NE(spec, nullptr);
    EXPECT_TRUE(spec->flags & G_PARAM_WRITABLE);
    EXPECT_FALSE(spec->flags & G_PARAM_READABLE) << "secrets must never be readable";
  }
  // These base class settings shape how the other tests work: a live source produces nothing in
  // PAUSED, and the timestamping is what pull checks on each buffer.
  auto* base = GST_BASE_SRC(src.get());
  EXPECT_TRUE(gst_base_src_is_live(base));
  EXPECT_TRUE(gst_base_src_get_do_timestamp(base));
  EXPECT_EQ(base->segment.format, GST_FORMAT_TIME);
}

TEST_F(P2pSrcTest, StartFailuresAreBusErrorsAndLeaveNothingRunning) {
  const std::string valid = group_secret(group_);
  // Builds the settings the element should end up with and takes the launch's refusal as the
  // expected text. A null peer secret leaves that setting at its default.
  auto key_error = [&](const char* peer_secret, const char* group) {
    p2p::NodeSettings settings{.group_secret = p2p::SecretText(group)};
    if (peer_secret != nullptr) settings.peer_secret = p2p::SecretText(peer_secret);
    return launch_error(settings);
  };
  struct Case {
    const char* name;
    std::optional<std::string> peer_secret;
    std::optional<std::string> group_secret;
    std::optional<std::string> filtered_peer;
    std::string error;
    const char* setting;  // the property the debug text names
  };
  // The last column is the property's name with a hyphen, while the launch's own text may use the
  // underscore form, as in "Missing setting: group_secret". "AAAA" is well-formed base64 but
  // decodes to just three bytes.
  const Case cases[] = {
      {"no group secret", std::nullopt, std::nullopt, std::nullopt, "Missing setting: group_secret", "group-secret"},
      {"peer secret is not base64", "not a secret!", valid, std::nullopt, key_error("not a secret!", valid.c_str()),
       "peer-secret"},
      {"group secret of the wrong length", std::nullopt, "AAAA", std::nullopt, key_error(nullptr, "AAAA"),
       "group-secret"},
      {"filtered peer is not a peer id", std::nullopt, valid, "0OIl",
       launch_error({.group_secret = p2p::SecretText(valid), .filtered_peer = "0OIl"}), "filtered-peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pipeline for each case, so neither properties nor unread bus messages carry over.
    Pipeline pipeline;
    if (c.peer_secret) g_object_set(pipeline.src(), "peer-secret", c.peer_secret->c_str(), nullptr);
    if (c.group_secret) g_object_set(pipeline.src(), "group-secret", c.group_secret->c_str(), nullptr);
    if (c.filtered_peer) g_object_set(pipeline.src(), "filtered-peer", c.filtered_peer->c_str(), nullptr);
    EXPECT_EQ(pipeline.set_state(GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
    // An empty text would mean that the launch accepts these settings and the case tests nothing.
    ASSERT_FALSE(c.error.empty());
    const PostedError posted = pipeline.next_posted_error();
    EXPECT_EQ(posted.message, c.error);
    EXPECT_EQ(posted.domain, GST_RESOURCE_ERROR);
    EXPECT_EQ(posted.code, GST_RESOURCE_ERROR_SETTINGS);
    // Only the end is compared, because GStreamer puts the source location in front. For the first
    // case the end is a new line with "group-secret" in quotes, then a colon and the reason.
    const std::string debug_end = "\n\"" + std::string(c.setting) + "\": " + c.error;
    EXPECT_TRUE(posted.debug.ends_with(debug_end)) << posted.debug;
    // The start belongs to the step from READY to PAUSED, so a refused one leaves the source in
    // READY.
    EXPECT_EQ(pipeline.src_state(), GST_STATE_READY);
    // The refused launch must not leave a runtime thread running. The thread count covers the
    // whole process, so nodes of earlier tests have to be gone too.
    EXPECT_EQ(test_support::count_threads_named("swarm-rt"), 0u);
  }
}

// A node that cannot be built with valid settings (here: no file descriptor left for its sockets and
// event queues) is an OPEN_READ failure whose debug text carries the cause, not a crash of the host.
TEST_F(P2pSrcTest, ANodeThatCannotStartIsAnOpenReadError) {
  if (!test_support::CAN_RUN_OUT_OF_DESCRIPTORS) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  // Made before the limit applies, so that only the start runs short of descriptors.
  Pipeline pipeline;
  g_object_set(pipeline.src(), "group-secret", group_secret(group_).c_str(), nullptr);
  PostedError posted;
  {
    test_support::ScopedDescriptorLimit no_new_descriptors;
    EXPECT_EQ(pipeline.set_state(GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  }
  // Read after the limit has ended, so that waiting on the bus is not affected by it.
  posted = pipeline.next_posted_error();
  EXPECT_EQ(posted.domain, GST_RESOURCE_ERROR);
  EXPECT_EQ(posted.code, GST_RESOURCE_ERROR_OPEN_READ);
  EXPECT_FALSE(posted.message.empty());
  // The debug text has to repeat the message as well as carry the system's cause.
  EXPECT_NE(posted.debug.find(posted.message), std::string::npos) << posted.debug;
  EXPECT_NE(posted.debug.find("Too many open files"), std::string::npos) << posted.debug;
  EXPECT_EQ(test_support::count_threads_named("swarm-rt"), 0u);
  // Uses the same pipeline without a reset to NULL, which shows that the failed start left no
  // state that blocks the next.
  EXPECT_NE(pipeline.set_state(GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE) << "a later start works again";
}

TEST_F(P2pSrcTest, ClearedGroupSecretFailsTheNextStart) {
  Pipeline pipeline;
  g_object_set(pipeline.src(), "group-secret", group_secret(group_).c_str(), nullptr);
  // Setting null must remove the stored secret; if it were ignored, the start below would succeed
  // with the earlier one.
  g_object_set(pipeline.src(), "group-secret", nullptr, nullptr);
  EXPECT_EQ(pipeline.set_state(GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  EXPECT_EQ(pipeline.next_error(), "Missing setting: group_secret");
}

TEST_F(P2pSrcTest, StartingTwiceOrStoppingTwiceFails) {
  Pipeline pipeline;
  g_object_set(pipeline.src(), "group-secret", group_secret(group_).c_str(), nullptr);
  ASSERT_NE(pipeline.set_state(GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  auto* base = GST_BASE_SRC(pipeline.src());
  // The class functions are called directly, because ordinary state changes do not start a started
  // source or stop a stopped one.
  auto* base_class = GST_BASE_SRC_GET_CLASS(base);
  std::string peer_id = string_field(pipeline.stats().get(), "peer-id");
  EXPECT_FALSE(base_class->start(base));
  EXPECT_EQ(pipeline.next_error(), "already started");
  EXPECT_EQ(string_field(pipeline.stats().get(), "peer-id"), peer_id) << "the first node keeps running";
  // One thread means that the refused start did not bring up a second node beside the first.
  EXPECT_EQ(test_support::count_threads_named("swarm-rt"), 1u);

  // Leaving PAUSED is the regular stop, so the direct call after it is the second one.
  ASSERT_NE(pipeline.set_state(GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
  EXPECT_EQ(test_support::count_threads_named("swarm-rt"), 0u);
  EXPECT_FALSE(base_class->stop(base));
  EXPECT_EQ(pipeline.next_error(), "already stopped");
}

TEST_F(P2pSrcTest, EachStartWithoutPeerSecretHasANewIdentityAndAPeerSecretFixesIt) {
  Pipeline pipeline;
  g_object_set(pipeline.src(), "group-secret", group_secret(group_).c_str(), nullptr);
  std::vector<std::string> ids;
  // Going back to READY is enough to end a run, so each pass launches a new node in the same
  // element.
  for (int start = 0; start < 2; ++start) {
    ASSERT_NE(pipeline.set_state(GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
    ids.push_back(string_field(pipeline.stats().get(), "peer-id"));
    ASSERT_NE(pipeline.set_state(GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(string_field(pipeline.stats().get(), "peer-id"), "") << "a stopped element has no node";

  // Used only for its key pair, which serves here as the node's identity and not as a group.
  Group identity;
  g_object_set(pipeline.src(), "peer-secret", p2p::testing::secret_text_of(identity.keypair).c_str(), nullptr);
  ASSERT_NE(pipeline.set_state(GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  EXPECT_EQ(string_field(pipeline.stats().get(), "peer-id"), p2p::testing::peer_id_of(identity.keypair));
}

// A bus sync handler runs on the thread that posts: for peer messages, the element's forwarder thread,
// which a stop joins. A handler that reads "stats" while the pipeline stops must not wait for the stop
// while the stop waits for it.
TEST_F(P2pSrcTest, ABusSyncHandlerThatReadsStatsDuringAStopDoesNotHangIt) {
  Pipeline pipeline;
  g_object_set(pipeline.src(), "group-secret", group_secret(group_).c_str(), nullptr);
  ASSERT_NE(pipeline.set_state(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  auto address = pipeline.dial_address();
  ASSERT_TRUE(address);

  // Shared by the test and the thread that posts the message. `entered` tells the test that the
  // handler runs, `stopping` holds the handler until the stop is under way, and the atomic counter
  // records a finished read.
  struct Handler {
    GstElement* src;
    std::promise<void> entered;
    std::shared_future<void> stopping;
    std::atomic<int> stats_read{0};
  };
  std::promise<void> stopping;
  Handler handler{pipeline.src(), {}, stopping.get_future().share()};
  // Has no captures, since it must convert to a plain C callback; its state comes in through
  // `data`. It passes messages it is not interested in, and also peer messages after the first,
  // because a promise can be set only once.
  auto on_message = [](GstBus*, GstMessage* message, gpointer data) -> GstBusSyncReply {
    auto* handler = static_cast<Handler*>(data);
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ELEMENT || !gst_message_has_name(message, PEER_MESSAGE_NAME) ||
        handler->stats_read.load() > 0)
      return GST_BUS_PASS;
    handler->entered.set_value();
    // The wait is bounded, so a test that fails before it signals does not leave this thread
    // waiting forever.
    handler->stopping.wait_for(10s);
    // Gives the stop time to reach the forwarder's join before "stats" is read.
    std::this_thread::sleep_for(300ms);
    GstStructure* stats = nullptr;
    g_object_get(handler->src, "stats", &stats, nullptr);
    if (stats != nullptr) gst_structure_free(stats);
    handler->stats_read.fetch_add(1);
    return GST_BUS_PASS;
  };
  // Installed before the sender exists, so its first peer message is caught. The bus keeps a
  // pointer to a local variable, which is why the handler is removed again at the end.
  gst_bus_set_sync_handler(pipeline.bus(), on_message, &handler, nullptr);

  Sender sender(group_, *address);
  ASSERT_EQ(handler.entered.get_future().wait_for(20s), std::future_status::ready) << "no peer message";
  // Stops on another thread, so that this one can limit how long it waits.
  auto stop = std::async(std::launch::async, [&] { return pipeline.set_state(GST_STATE_NULL); });
  // Says that the stop was launched, not how far it got; the pause in the handler covers that gap.
  stopping.set_value();
  if (stop.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "the stop and the bus handler wait for each other";
    // Returning would not help, because the destructor of a future from std::async waits for its
    // task.
    std::_Exit(1);  // both threads are stuck for good; nothing else can end the process
  }
  EXPECT_NE(stop.get(), GST_STATE_CHANGE_FAILURE);
  EXPECT_EQ(handler.stats_read.load(), 1);
  gst_bus_set_sync_handler(pipeline.bus(), nullptr, nullptr, nullptr);
}

TEST_F(P2pSrcTest, DeliversFramesWithCapsFromTheMetadata) {
  Pipeline pipeline;
  auto sender = connect(pipeline, GST_STATE_PLAYING);
  ASSERT_NE(sender, nullptr);
  auto peer = pipeline.stats();
  EXPECT_EQ(string_field(peer.get(), "peer-id").empty(), false);

  // Neither of these two may come out: the first has no metadata to derive caps from, and the
  // second is not a video frame. The frame count of 4 at the end leaves both out.
  sender->publish(FrameKind::VideoFrame, 1, "before any metadata");
  sender->publish(FrameKind::DataFrame, 2, "not video");
  sender->publish_meta(p2p::VideoCodec::H265, "\x01\x02");
  // The sizes range from nothing to 200,000 bytes. The empty payload has to arrive as a buffer of
  // its own and not be dropped.
  std::vector<std::string> payloads = {"first", std::string(200'000, 'x'), "", "last"};
  uint32_t sequence = 3;
  for (const auto& payload : payloads) sender->publish(FrameKind::VideoFrame, sequence++, payload);

  // Each frame travels on a stream of its own, so a small one may overtake a large one.
  std::vector<std::string> received;
  for (size_t i = 0; i < payloads.size(); ++i) {
    auto sample = pipeline.pull();
    ASSERT_TRUE(sample.has_value());
    // The codec data shows up in the caps as hexadecimal text, so the bytes 1 and 2 read as 0102.
    EXPECT_EQ(sample->first, "video/x-h265, codec_data=(buffer)0102");
    received.push_back(sample->second);
  }
  std::sort(received.begin(), received.end());
  std::sort(payloads.begin(), payloads.end());
  // Compared inside a bool, so a failure does not print the 200,000 byte payload.
  EXPECT_TRUE(received == payloads) << "the payloads arrive unchanged, each once";
  auto stats = pipeline.stats();
  guint64 frames = 0;
  guint admitted = 0;
  gst_structure_get(stats.get(), "frames-received", G_TYPE_UINT64, &frames, "admitted-peers", G_TYPE_UINT, &admitted,
                    nullptr);
  EXPECT_EQ(frames, payloads.size());
  EXPECT_EQ(admitted, 1u);
}

// "peers" in "stats" names the sender with the frames it sent, its admission and a round-trip time, and
// survives the text form that applications log and parse; a stopped element lists no peer.
TEST_F(P2pSrcTest, StatsListTheSenderWithItsTrafficAndRoundTripTime) {
  // Wall-clock microseconds, the unit and clock that "connected-since" is compared in below. The
  // two readings enclose the time of the connection.
  const guint64 before = static_cast<guint64>(g_get_real_time());
  Pipeline pipeline;
  auto sender = connect(pipeline, GST_STATE_PLAYING);
  ASSERT_NE(sender, nullptr);
  // The three payloads add up to 3 + 5000 + 5 = 5008 bytes, which "bytes-received" must match
  // exactly.
  const std::vector<std::string> payloads = {"one", std::string(5000, 'y'), "three"};
  guint64 payload_bytes = 0;
  for (uint32_t sequence = 1; sequence <= payloads.size(); ++sequence) {
    sender->publish(FrameKind::VideoFrame, sequence, payloads[sequence - 1]);
    payload_bytes += payloads[sequence - 1].size();
  }

  // The frames are counted as they are read and the first ping comes back on its own time.
  rt::gst::StructurePtr entry;
  // Each poll replaces `entry` with a fresh one, so the checks below read the snapshot that met
  // both conditions and not a later one.
  ASSERT_TRUE(test_support::eventually([&] {
    auto entries = testing::peer_entries(pipeline.stats().get());
    if (entries.size() != 1) return false;
    entry = std::move(entries.front());
    return testing::uint64_field(entry.get(), "frames-received") == payloads.size() &&
           testing::uint64_field(entry.get(), "rtt-last-us").has_value();
  })) << "peers: " << testing::peer_entries(pipeline.stats().get()).size();
  EXPECT_TRUE(gst_structure_has_name(entry.get(), "peer"));
  EXPECT_EQ(testing::string_field(entry.get(), "peer-id"), sender->node.handle.local_peer_id().to_base58());
  // A search that may match only at position 0 tests for a prefix. The port is left open because
  // it differs from run to run.
  EXPECT_EQ(testing::string_field(entry.get(), "address").rfind("/ip4/127.0.0.1/udp/", 0), 0u)
      << testing::string_field(entry.get(), "address");
  gboolean admitted = FALSE;
  EXPECT_TRUE(gst_structure_get_boolean(entry.get(), "admitted", &admitted) && admitted);
  EXPECT_EQ(testing::uint64_field(entry.get(), "bytes-received"), payload_bytes);
  EXPECT_EQ(testing::uint64_field(entry.get(), "frames-sent"), 0u);
  const auto since = testing::uint64_field(entry.get(), "connected-since");
  ASSERT_TRUE(since);
  EXPECT_GE(*since, before);
  EXPECT_LE(*since, static_cast<guint64>(g_get_real_time()));
  EXPECT_GT(testing::uint64_field(entry.get(), "rtt-last-us").value_or(0), 0u);
  EXPECT_GT(testing::uint64_field(entry.get(), "rtt-smoothed-us").value_or(0), 0u);

  // The list of peers is nested inside the structure, so it has to be written in a form that
  // GStreamer's parser reads back with the same types.
  rt::gst::GText text(gst_structure_to_string(pipeline.stats().get()));
  rt::gst::StructurePtr parsed(gst_structure_from_string(text.get(), nullptr));
  ASSERT_NE(parsed, nullptr) << text.get();
  auto reparsed = testing::peer_entries(parsed.get());
  ASSERT_EQ(reparsed.size(), 1u) << text.get();
  EXPECT_EQ(testing::string_field(reparsed[0].get(), "peer-id"), sender->node.handle.local_peer_id().to_base58());
  EXPECT_TRUE(testing::uint64_field(reparsed[0].get(), "rtt-smoothed-us").has_value()) << text.get();

  // The sender is still alive here, so the empty list below results from the stop and not from a
  // departed peer.
  pipeline.set_state(GST_STATE_NULL);
  auto stopped = pipeline.stats();
  // The field remains present as an empty array, so an application can read it without first
  // checking for it.
  EXPECT_TRUE(gst_structure_has_field_typed(stopped.get(), "peers", GST_TYPE_ARRAY));
  EXPECT_TRUE(testing::peer_entries(stopped.get()).empty());
}

// The caps on `pad` when the next buffer leaves it ("" when it has none), read by a probe.
std::future<std::string> caps_at_next_buffer(GstPad* pad) {
  // The probe takes over the promise and frees it through its destroy callback when it goes. If it
  // goes without having seen a buffer, the future reports a broken promise instead of waiting
  // forever.
  auto caps = std::make_unique<std::promise<std::string>>();
  std::future<std::string> result = caps->get_future();
  auto on_buffer = [](GstPad* pad, GstPadProbeInfo*, gpointer data) {
    // Read while the buffer is passing, when the caps that apply to it are already set on the pad.
    GstCaps* current = gst_pad_get_current_caps(pad);
    rt::gst::GText text(current != nullptr ? gst_caps_to_string(current) : g_strdup(""));
    if (current != nullptr) gst_caps_unref(current);
    static_cast<std::promise<std::string>*>(data)->set_value(text.get());
    // Makes the probe fire once. A second buffer would set the promise again, which throws.
    return GST_PAD_PROBE_REMOVE;
  };
  auto destroy = [](gpointer data) { delete static_cast<std::promise<std::string>*>(data); };
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_buffer, caps.release(), destroy);
  return result;
}

guint frames_waiting(const Pipeline& pipeline) {
  // Starts at the largest value, so a missing field is not mistaken for 0 waiting frames.
  guint waiting = G_MAXUINT;
  gst_structure_get_uint(pipeline.stats().get(), "frames-waiting", &waiting);
  return waiting;
}

TEST_F(P2pSrcTest, AfterAStopAndStartTheKnownCapsComeFirstAndNoHeldFrameOfTheLastRun) {
  Pipeline pipeline;
  // With a depth of 3, frames 10 and 11 are held and nothing comes out. In the second run 12, 13
  // and 14 make three different frames, so the lowest, 12, is released.
  g_object_set(pipeline.src(), "jitter-buffer", 3u, nullptr);
  auto first = connect(pipeline, GST_STATE_PLAYING);
  ASSERT_NE(first, nullptr);
  first->publish_meta(p2p::VideoCodec::H265, "\x01\x02");
  first->publish(FrameKind::VideoFrame, 10, "old 10");
  first->publish(FrameKind::VideoFrame, 11, "old 11");
  ASSERT_TRUE(test_support::eventually([&] { return frames_waiting(pipeline) == 2; }));
  first.reset();

  // Goes to READY only, and the same element instance starts again. What it knows of the caps has
  // to survive this, while its held frames must not.
  ASSERT_NE(pipeline.set_state(GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
  // The app sink may still queue the caps of the last run, so the caps are read on the element's pad.
  auto pad = rt::gst::ObjectRef<GstPad>::adopt(gst_element_get_static_pad(pipeline.src(), "src"));
  // The probe goes in before the second start, so it cannot miss the first buffer.
  std::future<std::string> caps_of_first_buffer = caps_at_next_buffer(pad.get());
  auto second = connect(pipeline, GST_STATE_PLAYING);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(frames_waiting(pipeline), 0u);
  // The sender does not send its metadata again; 13 comes twice and stays held whatever the arrival order.
  for (uint32_t sequence : {12u, 13u, 13u, 14u})
    second->publish(FrameKind::VideoFrame, sequence, "new " + std::to_string(sequence));
  auto sample = pipeline.pull();
  ASSERT_TRUE(sample.has_value());
  EXPECT_EQ(sample->second, "new 12");
  // The buffer passed the source's pad before the app sink could hand it out, so the value must be
  // there without waiting.
  ASSERT_EQ(caps_of_first_buffer.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(caps_of_first_buffer.get(), "video/x-h265, codec_data=(buffer)0102");
  // Polled, because the second copy of 13 may arrive after 12 has been pulled.
  EXPECT_TRUE(test_support::eventually([&] {
    guint64 duplicates = 0;
    gst_structure_get_uint64(pipeline.stats().get(), "duplicates", &duplicates);
    return duplicates == 1;
  }));
}

// Takes a new snapshot on each call, so it can be used for polling. A missing field reads as 0.
guint64 u64_stat(const Pipeline& pipeline, const char* name) {
  guint64 value = 0;
  gst_structure_get_uint64(pipeline.stats().get(), name, &value);
  return value;
}

// Annex-B H.265 access units: an IDR picture, and a trailing picture that depends on earlier ones.
const std::string H265_KEY("\x00\x00\x00\x01\x26\x01\xaf\x10", 8);
// The length is given because the text begins with zero bytes, where a plain C string would end.
const std::string H265_DELTA("\x00\x00\x00\x01\x02\x01\xd0\x20", 8);

TEST_F(P2pSrcTest, TheSenderPropertiesStartUnsetAndAnInvalidSenderFailsTheStart) {
  Pipeline pipeline;
  gchar* sender = nullptr;
  // Starts at 0, so the 2000 below can only come from the property. The sender reads as "" when
  // unset, unlike the filtered peer, which reads as null.
  guint timeout = 0;
  g_object_get(pipeline.src(), "sender", &sender, "sender-timeout", &timeout, nullptr);
  EXPECT_STREQ(sender, "");
  g_free(sender);
  EXPECT_EQ(timeout, 2000u);

  g_object_set(pipeline.src(), "group-secret", group_secret(group_).c_str(), "sender", "0OIl", nullptr);
  EXPECT_EQ(pipeline.set_state(GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  const PostedError posted = pipeline.next_posted_error();
  EXPECT_EQ(posted.domain, GST_RESOURCE_ERROR);
  EXPECT_EQ(posted.code, GST_RESOURCE_ERROR_SETTINGS);
  // The debug text ends with the name of the property at fault and the message, in the same form
  // as for the other settings.
  EXPECT_TRUE(posted.debug.ends_with("\"sender\": " + posted.message)) << posted.debug;
}

TEST_F(P2pSrcTest, OfTwoSendersOnlyTheFollowedOneIsPushedAndTheOtherIsCounted) {
  Pipeline pipeline;
  auto first = connect(pipeline, GST_STATE_PLAYING);
  ASSERT_NE(first, nullptr);
  // Without codec data the caps consist of the media type alone, which the comparison below relies
  // on.
  first->publish_meta(p2p::VideoCodec::H264, "");
  first->publish(FrameKind::VideoFrame, 1, "first 1");
  auto sample = pipeline.pull();
  ASSERT_TRUE(sample.has_value());
  EXPECT_EQ(*sample, std::make_pair(std::string("video/x-h264"), std::string("first 1")));

  auto second = add_sender(pipeline);
  ASSERT_NE(second, nullptr);
  second->publish_meta(p2p::VideoCodec::H265, "\x01\x02");
  for (uint32_t sequence = 1; sequence <= 5; ++sequence)
    second->publish(FrameKind::VideoFrame, sequence, "second " + std::to_string(sequence));
  // Waits until the five frames have been counted before the followed sender goes on. Had one of
  // them been pushed, it would lie ahead of "first 2" and be pulled in its place.
  ASSERT_TRUE(test_support::eventually([&] { return u64_stat(pipeline, "other-sender-drops") == 5; }));
  first->publish(FrameKind::VideoFrame, 2, "first 2");
  sample = pipeline.pull();
  ASSERT_TRUE(sample.has_value());
  EXPECT_EQ(*sample, std::make_pair(std::string("video/x-h264"), std::string("first 2")))
      << "the other sender's metadata leaves the caps and its frames are not pushed";
  EXPECT_EQ(string_field(pipeline.stats().get(), "followed-sender"), first->peer_id());
  EXPECT_EQ(u64_stat(pipeline, "sender-switches"), 0u);
}

TEST_F(P2pSrcTest, TheSenderPropertyPicksTheNamedSender) {
  Pipeline pipeline;
  // The key is made here so that its peer id can be set before the start, long before the sender
  // with that id exists.
  const netstack::Keypair named = netstack::Keypair::generate();
  g_object_set(pipeline.src(), "sender", p2p::testing::peer_id_of(named).c_str(), nullptr);
  auto other = connect(pipeline, GST_STATE_PLAYING);
  ASSERT_NE(other, nullptr);
  other->publish_meta(p2p::VideoCodec::H264, "");
  other->publish(FrameKind::VideoFrame, 1, "other 1");
  // This is the only sender so far, and its frame is still dropped: a named sender is waited for
  // and not replaced by whoever is there.
  ASSERT_TRUE(test_support::eventually([&] { return u64_stat(pipeline, "other-sender-drops") == 1; }));

  auto chosen = add_sender(pipeline, named);
  ASSERT_NE(chosen, nullptr);
  chosen->publish_meta(p2p::VideoCodec::H265, "\x01\x02");
  chosen->publish(FrameKind::VideoFrame, 1, "chosen 1");
  auto sample = pipeline.pull();
  ASSERT_TRUE(sample.has_value());
  EXPECT_EQ(*sample, std::make_pair(std::string("video/x-h265, codec_data=(buffer)0102"), std::string("chosen 1")));
  EXPECT_EQ(string_field(pipeline.stats().get(), "followed-sender"), p2p::testing::peer_id_of(named));
}

TEST_F(P2pSrcTest, WhenTheFollowedSenderLeavesTheNextOneIsFollowedFromItsKeyFrame) {
  Pipeline pipeline;
  auto first = connect(pipeline, GST_STATE_PLAYING);
  ASSERT_NE(first, nullptr);
  first->publish_meta(p2p::VideoCodec::H264, "");
  first->publish(FrameKind::VideoFrame, 1, "first 1");
  auto sample = pipeline.pull();
  ASSERT_TRUE(sample.has_value());
  EXPECT_EQ(sample->second, "first 1");

  auto second = add_sender(pipeline);
  ASSERT_NE(second, nullptr);
  const std::string second_id = second->peer_id();
  second->publish_meta(p2p::VideoCodec::H265, "");
  second->publish(FrameKind::VideoFrame, 1, H265_DELTA);
  // The frame has been counted as dropped, so the second sender is known to the element while the
  // first is still followed.
  ASSERT_TRUE(test_support::eventually([&] { return u64_stat(pipeline, "other-sender-drops") == 1; }));

  first.reset();
  // Waits for the element to report the departure, so the frames below are not published while the
  // first sender still counts as connected.
  auto departed = pipeline.next_peer_message();
  ASSERT_NE(departed, nullptr);
  // Starts as TRUE, so a message without the field fails the check.
  gboolean connected = TRUE;
  gst_structure_get_boolean(departed.get(), "connected", &connected);
  ASSERT_FALSE(connected);
  // Whatever order these three arrive in, the first buffer must be the key frame: frame 2, and
  // frame 4 if it overtakes, depend on pictures that a new decoder does not have.
  second->publish(FrameKind::VideoFrame, 2, H265_DELTA);
  second->publish(FrameKind::VideoFrame, 3, H265_KEY);
  second->publish(FrameKind::VideoFrame, 4, H265_DELTA);
  sample = pipeline.pull();
  ASSERT_TRUE(sample.has_value());
  EXPECT_EQ(sample->first, "video/x-h265");
  EXPECT_EQ(sample->second, H265_KEY) << "a decoder never starts in the middle of a group";
  EXPECT_EQ(string_field(pipeline.stats().get(), "followed-sender"), second_id);
  EXPECT_EQ(u64_stat(pipeline, "sender-switches"), 1u);
}

TEST_F(P2pSrcTest, ACodecWithoutCapsIsAWarningAndTheOtherSenderStillWorks) {
  Pipeline pipeline;
  auto odd = connect(pipeline, GST_STATE_PLAYING);
  ASSERT_NE(odd, nullptr);
  // The number 7 stands outside the codecs the element has caps for, and the warning has to name
  // it.
  odd->publish_meta(static_cast<p2p::VideoCodec>(7), "");
  auto warning = pipeline.next_warning_or_error();
  ASSERT_TRUE(warning.has_value());
  EXPECT_EQ(warning->first, GST_MESSAGE_WARNING);
  EXPECT_EQ(warning->second, "Sender " + odd->peer_id() + " sends codec 7, which this element cannot handle");
  // Forty frames of the unusable stream must neither stop the element nor raise the count of
  // unsupported codecs, which is still 1 at the end.
  for (uint32_t sequence = 1; sequence <= 40; ++sequence)
    odd->publish(FrameKind::VideoFrame, sequence, "odd " + std::to_string(sequence));

  auto good = add_sender(pipeline);
  ASSERT_NE(good, nullptr);
  good->publish_meta(p2p::VideoCodec::H264, "");
  good->publish(FrameKind::VideoFrame, 1, "good 1");
  // The unusable sender came first, yet it must not keep its place as the followed one.
  auto sample = pipeline.pull();
  ASSERT_TRUE(sample.has_value());
  EXPECT_EQ(*sample, std::make_pair(std::string("video/x-h264"), std::string("good 1")));
  EXPECT_FALSE(pipeline.next_warning_or_error(0).has_value()) << "no error, and one warning only";
  EXPECT_EQ(pipeline.src_state(), GST_STATE_PLAYING);
  EXPECT_EQ(u64_stat(pipeline, "unsupported-codecs"), 1u);
}

TEST_F(P2pSrcTest, PeerMessagesNameTheSender) {
  Pipeline pipeline;
  g_object_set(pipeline.src(), "group-secret", group_secret(group_).c_str(), nullptr);
  ASSERT_NE(pipeline.set_state(GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  auto address = pipeline.dial_address();
  ASSERT_TRUE(address.has_value());
  // Made directly and not through connect, which would take the peer message that this test wants
  // to read.
  auto sender = std::make_unique<Sender>(group_, *address);
  auto connected = pipeline.next_peer_message();
  ASSERT_NE(connected, nullptr);
  std::string sender_id = sender->node.handle.local_peer_id().to_base58();
  EXPECT_EQ(string_field(connected.get(), "peer-id"), sender_id);
  EXPECT_EQ(string_field(connected.get(), "ipv4"), "127.0.0.1");
  // Starts as FALSE and is TRUE when the second message is read, so in both checks a missing field
  // fails.
  gboolean is_connected = FALSE;
  gst_structure_get_boolean(connected.get(), "connected", &is_connected);
  EXPECT_TRUE(is_connected);

  // Destroying the sender ends its node, which the element must report with the same peer id.
  sender.reset();
  auto disconnected = pipeline.next_peer_message();
  ASSERT_NE(disconnected, nullptr);
  EXPECT_EQ(string_field(disconnected.get(), "peer-id"), sender_id);
  gst_structure_get_boolean(disconnected.get(), "connected", &is_connected);
  EXPECT_FALSE(is_connected);
}

TEST_F(P2pSrcTest, FramesArrivingBetweenCreatesAreNotLost) {
  // A live source produces nothing in PAUSED: everything published then waits for the first create.
  Pipeline pipeline;
  auto sender = connect(pipeline, GST_STATE_PAUSED);
  ASSERT_NE(sender, nullptr);
  sender->publish_meta(p2p::VideoCodec::H264, "");
  for (uint32_t sequence = 1; sequence <= 5; ++sequence)
    sender->publish(FrameKind::VideoFrame, sequence, "frame " + std::to_string(sequence));
  ASSERT_TRUE(test_support::eventually([&] {
    guint queued = 0;
    gst_structure_get_uint(pipeline.stats().get(), "frames-queued", &queued);
    // Six are the metadata frame and the five video frames; the metadata waits in the same queue.
    return queued == 6;
  })) << "every frame reached the element's receiver before the first create";
  // Only now does the base source begin to call create, with the whole queue already in place.
  ASSERT_NE(pipeline.set_state(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  std::vector<std::string> received;
  for (uint32_t sequence = 1; sequence <= 5; ++sequence) {
    auto sample = pipeline.pull();
    ASSERT_TRUE(sample.has_value()) << "frame " << sequence;
    received.push_back(sample->second);
  }
  // Sorted because the frames may overtake one another on the way; the test is about loss, not
  // order.
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, (std::vector<std::string>{"frame 1", "frame 2", "frame 3", "frame 4", "frame 5"}));
}

// create called the way the streaming thread calls it: its flow result and the payload of its buffer.
std::pair<GstFlowReturn, std::string> create_once(GstBaseSrc* base) {
  GstBuffer* buffer = nullptr;
  // Calls the class function directly and so bypasses the base source's own loop. The caller owns
  // the buffer that comes back; a flow without one leaves the payload empty.
  GstFlowReturn flow = GST_PUSH_SRC_GET_CLASS(base)->create(GST_PUSH_SRC(base), &buffer);
  std::string payload;
  if (buffer != nullptr) {
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_READ);
    payload.assign(reinterpret_cast<char*>(map.data), map.size);
    gst_buffer_unmap(buffer, &map);
    gst_buffer_unref(buffer);
  }
  return {flow, payload};
}

TEST_F(P2pSrcTest, UnlockInterruptsAWaitingCreateUntilUnlockStop) {
  // No peer while create waits: a connection without streams would be closed as idle after 5 seconds.
  Pipeline pipeline;
  g_object_set(pipeline.src(), "group-secret", group_secret(group_).c_str(), nullptr);
  // In PAUSED the live source's streaming thread does not call create, so the calls made by this
  // test are the only ones.
  ASSERT_NE(pipeline.set_state(GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  GstLogCapture log("p2psrc");
  auto* base = GST_BASE_SRC(pipeline.src());
  auto* base_class = GST_BASE_SRC_GET_CLASS(base);

  auto waiting = std::async(std::launch::async, create_once, base);
  // The log line shows that create is really waiting and has outlasted one timeout without
  // returning, so the unlock meets a running wait.
  ASSERT_TRUE(log.wait_for(GST_LEVEL_DEBUG, "Frame wait timeout")) << "a wait without frames starts again";
  base_class->unlock(base);
  EXPECT_EQ(waiting.get().first, GST_FLOW_FLUSHING);
  EXPECT_EQ(log.count(GST_LEVEL_DEBUG, "UNLOCK"), 1u);
  EXPECT_EQ(log.count(GST_LEVEL_DEBUG, "Frame wait cancelled"), 1u);
  // The unlock has to last beyond the wait it interrupted: a create that begins afterwards returns
  // at once.
  EXPECT_EQ(create_once(base).first, GST_FLOW_FLUSHING) << "still flushing until unlock stop";

  base_class->unlock_stop(base);
  EXPECT_EQ(log.count(GST_LEVEL_DEBUG, "UNLOCK_STOP"), 1u);
  auto address = pipeline.dial_address();
  ASSERT_TRUE(address.has_value());
  Sender sender(group_, *address);
  ASSERT_TRUE(sender.admitted());
  // Starts before anything is published. The metadata arrives first and must not end the call,
  // which goes on until a video frame gives it a buffer.
  auto next = std::async(std::launch::async, create_once, base);
  sender.publish_meta(p2p::VideoCodec::H264, "");
  sender.publish(FrameKind::VideoFrame, 1, "after unlock stop");
  EXPECT_EQ(next.get(), std::make_pair(GST_FLOW_OK, std::string("after unlock stop")));
}

TEST_F(P2pSrcTest, AClosedFrameChannelEndsCreateWithAnError) {
  Pipeline pipeline;
  g_object_set(pipeline.src(), "group-secret", group_secret(group_).c_str(), nullptr);
  ASSERT_NE(pipeline.set_state(GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  GstLogCapture log("p2psrc");
  auto* base = GST_BASE_SRC(pipeline.src());
  auto waiting = std::async(std::launch::async, create_once, base);
  // The stop must meet a create that has already begun, otherwise the call would find a stopped
  // element instead of a closed channel.
  ASSERT_TRUE(log.wait_for(GST_LEVEL_DEBUG, "Waiting for frame"));
  // Called directly, without the unlock that a normal state change issues first. That is why the
  // waiting create ends with an error and not with flushing.
  EXPECT_TRUE(GST_BASE_SRC_GET_CLASS(base)->stop(base));
  EXPECT_EQ(waiting.get().first, GST_FLOW_ERROR);
  EXPECT_EQ(log.count(GST_LEVEL_ERROR, "Recv failed: receiving from an empty and closed channel"), 1u);
  // The application learns of it on the bus as well, with the same text as the log line.
  const PostedError posted = pipeline.next_posted_error();
  EXPECT_EQ(posted.domain, GST_RESOURCE_ERROR);
  EXPECT_EQ(posted.code, GST_RESOURCE_ERROR_READ);
  EXPECT_EQ(posted.message, "Recv failed: receiving from an empty and closed channel");
}

TEST_F(P2pSrcTest, CreateOnAStoppedElementIsAnError) {
  // The element has not been started, so create has no node to wait on. It must return at once and
  // leave the buffer pointer null.
  ElementRef src = ElementRef::adopt_floating(gst_element_factory_make("p2psrc", nullptr));
  GstBuffer* buffer = nullptr;
  EXPECT_EQ(GST_PUSH_SRC_GET_CLASS(src.get())->create(GST_PUSH_SRC(src.get()), &buffer), GST_FLOW_ERROR);
  EXPECT_EQ(buffer, nullptr);
}

TEST_F(P2pSrcTest, OnlyTheFirstLoggerInstallationTakesEffect) {
  // The fixture has already installed the logger. The mark limits the checks below to lines
  // written from here on, so output of earlier tests does not count.
  size_t mark = LogCapture::install("info").mark();
  Pipeline pipeline;
  // Asks for trace output, which would show up in the log if this installation replaced the first
  // one.
  g_object_set(pipeline.src(), "group-secret", group_secret(group_).c_str(), "log-config", "trace", nullptr);
  ASSERT_NE(pipeline.set_state(GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  EXPECT_EQ(LogCapture::install("info").lines(rt::log::Level::Warn, "p2psrc", mark),
            std::vector<std::string>{"Global logger was already set"});
  EXPECT_TRUE(LogCapture::install("info").lines(rt::log::Level::Trace, "p2p::swarm", mark).empty())
      << "the second element's log-config has no effect";
}

TEST_F(P2pSrcTest, StartingAndStoppingFiftyTimesLeavesNothingBehind) {
  // A failed assertion leaves only the current cycle; the test goes on and reports the failure.
  auto cycle = [&] {
    Pipeline pipeline;
    g_object_set(pipeline.src(), "group-secret", group_secret(group_).c_str(), nullptr);
    ASSERT_NE(pipeline.set_state(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    // Waiting for the address makes sure that the node is listening before it is stopped, so each
    // cycle opens and closes its sockets.
    ASSERT_FALSE(pipeline.dial_address() == std::nullopt);
    ASSERT_NE(pipeline.set_state(GST_STATE_NULL), GST_STATE_CHANGE_FAILURE);
  };
  // The first runs allocate things that stay for the life of the process. Measuring after them
  // keeps this one-time growth out of the comparison.
  for (int warm_up = 0; warm_up < 5; ++warm_up) cycle();
  test_support::ProcessUsage before = test_support::process_usage();
  for (int round = 0; round < 50; ++round) cycle();
  test_support::ProcessUsage after = test_support::process_usage();
  // Threads and descriptors must match exactly, since one leaked per cycle would add 50. Memory
  // gets a margin below, because an allocator does not return all of it to the system.
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.descriptors, before.descriptors);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The margin is a twentieth of the starting size: from 100,000 KiB up to 105,000 KiB is allowed.
  // Sanitizer builds leave this out, as their own bookkeeping changes the memory use.
  EXPECT_LE(after.resident_kib, before.resident_kib + before.resident_kib / 20) << "resident memory grew over 5 %";
#endif
}

}  // namespace
}  // namespace sorvane
