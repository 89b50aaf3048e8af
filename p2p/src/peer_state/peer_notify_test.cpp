#include "p2p/src/peer_state/peer_notify.h"

#include <gtest/gtest.h>

#include "runtime/log/testing/log_capture.h"

namespace p2p::peer_state {
namespace {

using rt::log::Level;

constexpr const char* NOTIFY_TARGET = "p2p::peer_state::peer_notify";

// The process's log capture, emptied.
rt::log::testing::LogCapture& fresh_log() {
  auto& log = rt::log::testing::LogCapture::install("p2p=trace");
  log.clear();
  return log;
}

// The static peer is generated once, so two notifications from here differ only in their
// connection id.
PeerNotification numbered(netstack::ConnectionId id) {
  static const netstack::PeerId peer = netstack::PeerId::from_public_key(netstack::Keypair::generate().public_key());
  return PeerNotification{PeerNotification::Kind::Connected,
                          PeerConnection{peer, id, "/ip4/10.0.0.1/udp/1/quic-v1", "10.0.0.1"}};
}

TEST(PeerNotifyTest, FullChannelDiscardsTheOldestWithoutLogging) {
  auto& log = fresh_log();
  PeerNotify notify;
  auto subscriber = notify.subscribe();
  for (netstack::ConnectionId id = 1; id <= PeerNotify::CAPACITY + 1; ++id) notify.publish(numbered(id));

  EXPECT_EQ(subscriber.try_recv().error(), (rt::broadcast::RecvError{rt::broadcast::RecvErrorKind::Overflowed, 1}));
  for (netstack::ConnectionId id = 2; id <= PeerNotify::CAPACITY + 1; ++id) {
    auto received = subscriber.try_recv();
    ASSERT_TRUE(received.has_value()) << id;
    EXPECT_EQ(received->connection.connection_id, id);
  }
  EXPECT_EQ(subscriber.try_recv().error().kind, rt::broadcast::RecvErrorKind::Empty);
  EXPECT_EQ(log.count(NOTIFY_TARGET), 0u);
}

TEST(PeerNotifyTest, SubscriberSeesOnlyWhatIsPublishedAfterwards) {
  PeerNotify notify;
  notify.publish(numbered(1));
  auto subscriber = notify.subscribe();
  notify.publish(numbered(2));
  EXPECT_EQ(subscriber.try_recv()->connection.connection_id, 2u);
  EXPECT_EQ(subscriber.try_recv().error().kind, rt::broadcast::RecvErrorKind::Empty);
}

TEST(PeerNotifyTest, RefusedNotificationIsDroppedWithTheReason) {
  using Ends = std::pair<NotificationSender, NotificationReceiver>;
  struct Case {
    const char* name;
    size_t capacity;
    // Puts the channel into the refusing state; returns what must stay alive meanwhile.
    std::function<std::shared_ptr<void>(Ends&)> refuse;
    const char* line;
  };
  const Case cases[] = {
      {"closed", 4, [](Ends& ends) { ends.first.close(); return std::shared_ptr<void>(); },
       "Notification channel closed"},
      {"full without overflow", 1,
       [](Ends& ends) {
         publish(ends.first, numbered(1));
         return std::shared_ptr<void>();
       },
       "Notification channel full"},
      {"no active receiver", 4,
       [](Ends& ends) {
         return std::make_shared<rt::broadcast::InactiveReceiver<PeerNotification>>(std::move(ends.second).deactivate());
       },
       "Notification channel receivers inactive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& log = fresh_log();
    Ends ends = *rt::broadcast::channel<PeerNotification>(c.capacity);
    auto keep = c.refuse(ends);
    const size_t queued = ends.first.len();
    publish(ends.first, numbered(2));
    EXPECT_EQ(log.lines(Level::Error, NOTIFY_TARGET), std::vector<std::string>{c.line});
    EXPECT_EQ(ends.first.len(), queued);
  }
}

}  // namespace
}  // namespace p2p::peer_state
