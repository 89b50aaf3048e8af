// Starts of p2psink that fail before any node runs, so no network is touched.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string>

#include "gst-plugin/src/p2psink/imp.h"
#include "netstack/identity/peer_id.h"
#include "p2p/src/keys/keys.h"

namespace sorvane {
namespace {

// The text of the first ERROR message on `pipeline`'s bus, or "" when there is none.
std::string first_error(GstElement* pipeline) {
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
  gst_object_unref(bus);
  if (message == nullptr) return "";
  GError* error = nullptr;
  gst_message_parse_error(message, &error, nullptr);
  std::string text = error->message;
  g_error_free(error);
  gst_message_unref(message);
  return text;
}

TEST(P2pSinkSettings, InvalidSettingsFailTheStartWithTheirReason) {
  gst_init(nullptr, nullptr);
  ASSERT_TRUE(register_p2psink(nullptr));
  const std::string group_secret = p2p::secret_text(p2p::generate_identity_keypair());
  struct Case {
    const char* name;
    const char* group_secret;
    const char* filtered_peer;
    std::string error;
  };
  const Case cases[] = {
      {"no group secret", nullptr, nullptr, "Missing setting: group_secret"},
      {"group secret that is not a key", "not a key!", nullptr,
       p2p::describe(p2p::keypair_from_secret_text("not a key!").error())},
      {"filtered peer that is not a peer id", group_secret.c_str(), "0OIl",
       std::string(netstack::describe(netstack::PeerId::from_base58("0OIl").error()))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* sink = gst_element_factory_make("p2psink", nullptr);
    if (c.group_secret != nullptr) g_object_set(sink, "group-secret", c.group_secret, nullptr);
    if (c.filtered_peer != nullptr) g_object_set(sink, "filtered-peer", c.filtered_peer, nullptr);
    gst_bin_add(GST_BIN(pipeline), sink);
    EXPECT_EQ(gst_element_set_state(pipeline, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
    EXPECT_EQ(first_error(pipeline), c.error);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }
}

TEST(P2pSinkSettings, SecretsCanBeWrittenButNotRead) {
  gst_init(nullptr, nullptr);
  ASSERT_TRUE(register_p2psink(nullptr));
  GstElement* sink = gst_element_factory_make("p2psink", nullptr);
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
