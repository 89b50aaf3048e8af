// Starts of p2psink that fail before any node runs, so no network is touched.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string>

#include "gst-plugin/src/p2psink/imp.h"
#include "gst-plugin/src/testing/bus_errors.h"
#include "p2p/node_launch.h"
#include "tests/support/process_usage.h"

namespace sorvane {
namespace {

using testing::PostedError;

// The first ERROR message already on `pipeline`'s bus, or an empty one.
PostedError first_posted_error(GstElement* pipeline) {
  // Returns at once, because the zero timeout only looks at messages already posted. Call it after
  // the state change has returned, since the error is on the bus by then. gst_element_get_bus
  // hands over a reference, which is given back here.
  GstBus* bus = gst_element_get_bus(pipeline);
  PostedError posted = testing::pop_error(bus, 0);
  gst_object_unref(bus);
  return posted;
}

TEST(P2pSinkSettings, InvalidSettingsFailTheStartWithTheirReason) {
  gst_init(nullptr, nullptr);
  ASSERT_TRUE(register_p2psink(nullptr));
  const p2p::SecretText secret = p2p::new_secret_text();
  const std::string group_secret(secret.view());
  // Gets the expected text by launching a node directly with the same settings, so the cases check
  // that the element passes the reason on unchanged and not how it is worded. A launch that
  // succeeds gives "", which the loop below refuses as an expected text.
  auto launch_error = [](const p2p::NodeSettings& settings) {
    auto launched = p2p::launch_node(settings, "test");
    return launched ? "" : launched.error().error.message();
  };
  const char* peer = "/ip4/127.0.0.1/udp/9/quic-v1/p2p/12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo";
  // Blanks around the comma are no part of an address.
  const std::string two_peers = std::string(peer) + " , /ip4/127.0.0.1/udp/9/quic-v1";
  // One wrong setting and the text it must fail with. The pointers are borrowed, so strings such
  // as `two_peers` have to outlive the table.
  struct Case {
    const char* name;
    const char* group_secret;
    const char* property;  // another property to set, or null
    const char* value;
    std::string error;
  };
  const Case cases[] = {
      {"no group secret", nullptr, nullptr, nullptr, "Missing setting: group_secret"},
      {"group secret that is not a key", "not a key!", nullptr, nullptr,
       launch_error({.group_secret = p2p::SecretText("not a key!")})},
      {"filtered peer that is not a peer id", group_secret.c_str(), "filtered-peer", "0OIl",
       launch_error({.group_secret = secret, .filtered_peer = "0OIl"})},
      {"listen address that is not a multiaddress", group_secret.c_str(), "listen-address", "/ip4/1.2.3",
       launch_error({.group_secret = secret, .listen_address = "/ip4/1.2.3"})},
      {"second dial address without a peer id", group_secret.c_str(), "dial-addresses",
       two_peers.c_str(),
       launch_error({.group_secret = secret, .dial_addresses = {peer, "/ip4/127.0.0.1/udp/9/quic-v1"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* sink = gst_element_factory_make("p2psink", nullptr);
    // A null secret leaves the property untouched, which is how the first case differs from
    // setting an empty one.
    if (c.group_secret != nullptr) g_object_set(sink, "group-secret", c.group_secret, nullptr);
    if (c.property != nullptr) g_object_set(sink, c.property, c.value, nullptr);
    // The bin takes over the floating reference of the sink, so the unref of the pipeline at the
    // end of the loop releases both.
    gst_bin_add(GST_BIN(pipeline), sink);
    EXPECT_EQ(gst_element_set_state(pipeline, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
    // An empty text is found in every string, so without this check the debug text comparison
    // below would pass for settings that a launch accepts.
    ASSERT_FALSE(c.error.empty());
    const PostedError posted = first_posted_error(pipeline);
    EXPECT_EQ(posted.message, c.error);
    EXPECT_EQ(posted.domain, GST_RESOURCE_ERROR);
    EXPECT_EQ(posted.code, GST_RESOURCE_ERROR_SETTINGS);
    // The debug text holds more than the reason, so the reason is searched for and not compared as
    // a whole.
    EXPECT_NE(posted.debug.find(c.error), std::string::npos) << posted.debug;
    // GStreamer wants an element back in NULL before its last reference goes, even after a failed
    // start.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }
}

// A node that cannot be built with valid settings (no file descriptor left) is an OPEN_WRITE failure
// with the cause in the debug text, not an exception through GStreamer's start call.
TEST(P2pSinkSettings, ANodeThatCannotStartIsAnOpenWriteError) {
  if (!test_support::CAN_RUN_OUT_OF_DESCRIPTORS) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  gst_init(nullptr, nullptr);
  ASSERT_TRUE(register_p2psink(nullptr));
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* sink = gst_element_factory_make("p2psink", nullptr);
  const p2p::SecretText secret = p2p::new_secret_text();
  // The variadic call needs a terminated C string, and the temporary string lives until the end of
  // this statement.
  g_object_set(sink, "group-secret", std::string(secret.view()).c_str(), nullptr);
  gst_bin_add(GST_BIN(pipeline), sink);
  {
    // The pipeline and its sink exist before the limit begins and the bus is read after it ends,
    // so the start alone has to cope without descriptors.
    test_support::ScopedDescriptorLimit no_new_descriptors;
    EXPECT_EQ(gst_element_set_state(pipeline, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  }
  const PostedError posted = first_posted_error(pipeline);
  EXPECT_EQ(posted.domain, GST_RESOURCE_ERROR);
  EXPECT_EQ(posted.code, GST_RESOURCE_ERROR_OPEN_WRITE);
  // This is the system's text for EMFILE, which shows that the original cause reached the debug
  // text.
  EXPECT_NE(posted.debug.find("Too many open files"), std::string::npos) << posted.debug;
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
}

TEST(P2pSinkSettings, SecretsCanBeWrittenButNotRead) {
  gst_init(nullptr, nullptr);
  ASSERT_TRUE(register_p2psink(nullptr));
  GstElement* sink = gst_element_factory_make("p2psink", nullptr);
  // The flags of the property specification are checked instead of reading a value, because
  // GObject answers a read of a write-only property with a warning and no error the test could
  // see.
  for (const char* name : {"peer-secret", "group-secret"}) {
    SCOPED_TRACE(name);
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(sink), name);
    ASSERT_NE(spec, nullptr);
    EXPECT_TRUE(spec->flags & G_PARAM_WRITABLE);
    EXPECT_FALSE(spec->flags & G_PARAM_READABLE);
  }
  gst_object_unref(sink);
}

}  // namespace
}  // namespace sorvane
