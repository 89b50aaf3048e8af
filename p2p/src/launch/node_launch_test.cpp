/*
 * Launches nodes from settings and checks both outcomes: a setting that cannot be used ends in an
 * error that names it, and usable settings give a node with the identity and listen address asked
 * for. No expected peer id is written down; the ids of two launches and the one from peer_id_of
 * are compared with each other.
 */
#include "p2p/node_launch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace p2p {
namespace {

using namespace std::chrono_literals;

TEST(NodeLaunch, UnusableSettingsAreNamedAndNothingStarts) {
  const SecretText group = new_secret_text();
  struct Case {
    const char* name;
    NodeSettings settings;
    const char* setting;
  };
  // Each row spoils one setting and leaves the rest usable, so there is one right name to expect.
  // 0OIl consists of the four characters that base58 leaves out, and AAAA is valid base64 but
  // decodes to just three bytes.
  const Case cases[] = {
      {"group secret that is not base64", {.group_secret = SecretText("not a key!")}, "group-secret"},
      {"peer secret of the wrong length", {.group_secret = group, .peer_secret = SecretText("AAAA")}, "peer-secret"},
      {"filtered peer that is not a peer id", {.group_secret = group, .filtered_peer = "0OIl"}, "filtered-peer"},
      {"listen address that is not one", {.group_secret = group, .mdns = false, .listen_address = "/ip4/1.2.3"},
       "listen-address"},
      {"dial address without a peer id",
       {.group_secret = group, .mdns = false, .dial_addresses = {"/ip4/127.0.0.1/udp/9/quic-v1"}},
       "dial-address"},
      {"no room in the frame channels", {.group_secret = group, .mdns = false, .channel_capacity = 0},
       "channel-capacity"},
      {"frame channels beyond the bound",
       {.group_secret = group, .mdns = false, .channel_capacity = MAX_CHANNEL_CAPACITY + 1}, "channel-capacity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto launched = launch_node(c.settings, "test");
    // Fatal, since the checks below read error(), which a successful launch does not have.
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().kind, LaunchError::Kind::InvalidSetting);
    EXPECT_EQ(launched.error().setting, c.setting);
    EXPECT_FALSE(launched.error().error.message().empty());
  }
}

TEST(NodeLaunch, APeerSecretFixesTheIdentityAndTheNodeListensWhereAsked) {
  const SecretText group = new_secret_text();
  const SecretText identity = new_secret_text();
  NodeSettings settings{.group_secret = group, .peer_secret = identity, .mdns = false,
                        .listen_address = "/ip4/127.0.0.1/udp/0/quic-v1"};
  std::string first_id;
  // The launch result is destroyed at the end of each pass, before the next one starts with the
  // same secret.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto launched = launch_node(settings, "test");
    ASSERT_TRUE(launched) << rt::describe(launched.error().error);
    const auto addresses = launched->handle.listen_addresses(5s);
    ASSERT_EQ(addresses.size(), 1u);
    // Port 0 lets the system choose the port, so only the text before it is compared; rfind from
    // position 0 can match nothing but a prefix.
    EXPECT_EQ(addresses[0].to_string().rfind("/ip4/127.0.0.1/udp/", 0), 0u) << addresses[0].to_string();
    const std::string id = launched->handle.local_peer_id().to_base58();
    if (run == 0) first_id = id;
    EXPECT_EQ(id, first_id);
  }
  EXPECT_EQ(peer_id_of(identity), first_id) << "the peer id told from the secret alone";
  EXPECT_EQ(peer_id_of(SecretText("AAAA")), std::nullopt);
}

}  // namespace
}  // namespace p2p
