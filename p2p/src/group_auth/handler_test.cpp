/*
 * Drives a node from the far end of an in-memory connection to check how its group-auth handler
 * judges tokens, refuses streams, times out and retries. RawPeer speaks the protocol by hand, so a
 * case can send malformed frames, fall silent or refuse the node's requests. It lives on the
 * worker thread, and the fixture's helpers carry its operations there and bring the results back
 * to the test body. A case adds a node, connects a raw peer, writes what it needs, waits for the
 * node's auth events and finally releases the peer.
 */
#include "p2p/src/group_auth/handler.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include "netstack/multistream/negotiate.h"
#include "p2p/src/group_auth/protocol.h"
#include "p2p/src/group_auth/test_support.h"
#include "p2p/src/group_auth/token_test_keys.h"
#include "p2p/src/group_auth/token_text.h"

namespace p2p::group_auth {
namespace {

using namespace std::chrono_literals;
using netstack::testing::MemoryTransport;

// Big-endian, so the highest byte goes first: 9,000,000 becomes 00 89 54 40. The length is written
// as given and needs no matching payload, which lets a case announce bytes that it never sends.
std::vector<uint8_t> prefix(uint32_t length) {
  return {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
}
std::vector<uint8_t> frame(std::string_view payload) {
  auto out = prefix(static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
// The identity and the group key are chosen separately, so a case can sign for a peer other than
// the sender or with a foreign group's key and still get a well-formed frame.
std::vector<uint8_t> token_frame(const netstack::Keypair& identity, const netstack::Keypair& group) {
  auto token = create_signed_token(identity.public_key(), group, public_key_text(group.public_key()));
  EXPECT_TRUE(token.has_value());
  auto text = encode_signed_token(*token);
  EXPECT_TRUE(text.has_value());
  return frame(*text);
}

// A bare peer on the in-memory network without a swarm: it dials a node, opens group-auth streams and
// writes whatever a case needs on them, and serves (or refuses) the node's own group-auth streams.
// Worker thread only.
struct RawPeer : std::enable_shared_from_this<RawPeer> {
  // Must be created through a shared_ptr: connect() calls shared_from_this(), which throws when no
  // shared_ptr owns the object.
  RawPeer(netstack::testing::MemoryNetwork& network, bool serves_protocol)
      : identity(netstack::Keypair::generate()),
        peer(netstack::PeerId::from_public_key(identity.public_key())),
        transport(std::make_shared<MemoryTransport>(network, peer)),
        serves_protocol(serves_protocol) {}

  asio::awaitable<bool> connect(netstack::Multiaddr address, netstack::PeerId node) {
    auto dialed = co_await transport->dial(address, node);
    if (!dialed) co_return false;
    // Set before serve() is spawned, because serve() dereferences the connection in its first
    // step.
    connection = *dialed;
    // The detached task holds its own shared_ptr, so the RawPeer outlives the test's pointer until
    // accept_stream() fails and serve() returns.
    asio::co_spawn(co_await asio::this_coro::executor, serve(shared_from_this()), asio::detached);
    co_return true;
  }

  // Opens a negotiated group-auth stream and keeps it; its index in `streams`, or -1.
  asio::awaitable<int> open() {
    // A stream that cannot be opened and a protocol the node does not select both give -1, so a
    // caller sees only that it got no usable stream.
    auto stream = co_await connection->open_stream();
    if (!stream) co_return -1;
    std::vector<std::string> proposal(1, std::string(PROTOCOL_ID));
    auto negotiated = co_await netstack::multistream::dialer_select(std::move(*stream), std::move(proposal));
    if (!negotiated) co_return -1;
    streams.push_back(std::move(negotiated->stream));
    // Streams are appended and never removed one by one, so an index stays valid until release()
    // clears the vector.
    co_return static_cast<int>(streams.size()) - 1;
  }

  // Writes `bytes` (if any) on a kept stream, then ends its write side if asked.
  asio::awaitable<bool> write(int index, std::vector<uint8_t> bytes, bool end) {
    // Refers to the stream itself and not to its slot in the vector, so an open() that grows the
    // vector during the write does not invalidate it.
    auto& stream = *streams.at(index);
    // With empty `bytes` no write takes place; combined with `end`, the node sees a stream that
    // closes without a single byte.
    if (!bytes.empty() && !co_await stream.write(rt::Bytes::adopt(std::move(bytes)))) co_return false;
    if (end) stream.close_write();
    co_return true;
  }

  // Whether the node let go of a kept stream: the next read ends or fails instead of waiting.
  asio::awaitable<bool> released_by_node(int index) {
    // Suspends for as long as the node keeps the stream open and silent, so call it only when the
    // release is expected.
    auto chunk = co_await streams.at(index)->read_some();
    co_return !chunk || chunk->empty();
  }

  // Handles one stream at a time: the next is accepted only after the current one was refused or
  // read to its end.
  static asio::awaitable<void> serve(std::shared_ptr<RawPeer> self) {
    for (;;) {
      auto stream = co_await self->connection->accept_stream();
      if (!stream) co_return;
      // Counted before the negotiation, so requests that are about to be refused count too; the
      // retry test depends on this.
      ++self->node_requests;
      std::vector<std::string> served;
      // With the protocol left out the list is empty, so the negotiation has nothing to agree on
      // and the node's request fails.
      if (self->serves_protocol) served.emplace_back(PROTOCOL_ID);
      auto negotiated = co_await netstack::multistream::listener_select(std::move(*stream), served);
      if (!negotiated) continue;
      // Drains the node's token and discards it; the bytes are not checked here.
      for (;;) {
        auto chunk = co_await negotiated->stream->read_some();
        if (!chunk || chunk->empty()) break;
      }
    }
  }

  // The order of these first three members matters: `peer` is derived from `identity` and
  // `transport` is built from `peer`, and members are initialised in declaration order.
  netstack::Keypair identity;
  netstack::PeerId peer;
  std::shared_ptr<MemoryTransport> transport;
  bool serves_protocol;
  std::shared_ptr<netstack::Connection> connection;
  std::vector<std::unique_ptr<netstack::Stream>> streams;
  int node_requests = 0;  // group-auth streams the node opened towards us
};

class GroupAuthHandlerTest : public test::GroupAuthFixture {
 protected:
  // A raw peer connected to `node`.
  std::shared_ptr<RawPeer> connect_raw(Node& node, bool serves_protocol = true) {
    std::shared_ptr<RawPeer> raw;
    on_worker([&] { raw = std::make_shared<RawPeer>(network, serves_protocol); });
    EXPECT_EQ(on_worker_until_done(raw->connect(node.address, node.peer)), true);
    // The dial completes on the raw side; this waits until the node's swarm knows the connection
    // too, since the tests query the swarm next.
    EXPECT_TRUE(run_until([&] { return node.swarm->is_connected(raw->peer); }));
    return raw;
  }

  // A call that yields no result in time collapses into the same -1 as a failed open.
  int open(const std::shared_ptr<RawPeer>& raw) { return on_worker_until_done(raw->open()).value_or(-1); }

  bool write(const std::shared_ptr<RawPeer>& raw, int index, std::vector<uint8_t> bytes, bool end = true) {
    return on_worker_until_done(raw->write(index, std::move(bytes), end)).value_or(false);
  }

  // Takes the caller's pointer by reference and resets it on the worker thread, so the streams and
  // this reference are dropped where they were used. The connection is closed first, which ends
  // the accept loop in serve() and with it the task's own reference.
  void release(std::shared_ptr<RawPeer>& raw) {
    on_worker([&] {
      if (raw->connection) raw->connection->close(0);
      raw->streams.clear();
      raw.reset();
    });
  }
};

TEST_F(GroupAuthHandlerTest, EachReceivedFrameIsJudgedOrReportedAsFailure) {
  struct Case {
    const char* name;
    // A function and not a ready buffer, because each RawPeer generates its identity when it is
    // constructed and a valid token must name that identity.
    std::function<std::vector<uint8_t>(const RawPeer&)> bytes;
    AuthOutcome expected;
    // An empty text matches any message, since find("") returns 0; the EmptyResponse cases are
    // therefore judged by their kind alone.
    std::string error_text;  // part of the Other failure's text
  };
  // The failures built from rt::Error("") only supply the kind to compare; their wording is
  // checked through `error_text`.
  const std::vector<Case> cases = {
      {"own token", [](const RawPeer& raw) { return token_frame(raw.identity, test::group()); },
       AuthResult::ValidAuth, ""},
      {"token of another group", [](const RawPeer& raw) { return token_frame(raw.identity, test::other_group()); },
       AuthResult::RejectedAuth, ""},
      {"token of another peer", [](const RawPeer&) { return token_frame(test::identity_b(), test::group()); },
       AuthResult::RejectedAuth, ""},
      {"stream ended without a byte", [](const RawPeer&) { return std::vector<uint8_t>{}; },
       rt::unexpected(AuthFailure::empty_response()), ""},
      {"zero-length frame", [](const RawPeer&) { return prefix(0); },
       rt::unexpected(AuthFailure::empty_response()), ""},
      {"length 9,000,000", [](const RawPeer&) { return prefix(9'000'000); },
       rt::unexpected(AuthFailure::other(rt::Error(""))), "frame length 9000000 exceeds the maximum of 16384"},
      {"stream ended inside the frame",
       [](const RawPeer&) {
         auto bytes = prefix(100);
         // Four prefix bytes announce 100 payload bytes and ten follow, 14 in all; the write side
         // then ends with 90 still owed.
         bytes.resize(bytes.size() + 10, '{');
         return bytes;
       },
       rt::unexpected(AuthFailure::other(rt::Error(""))), "bytes remaining on stream"},
      {"payload not UTF-8", [](const RawPeer&) { return frame("\xFF\xFE{}"); },
       rt::unexpected(AuthFailure::other(rt::Error(""))), "invalid group auth token"},
      {"UTF-8 but no token", [](const RawPeer&) { return frame(R"({"token":1,"signature":[]})"); },
       rt::unexpected(AuthFailure::other(rt::Error(""))), "invalid group auth token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new node and a new raw peer for each case, because a connection gets only one inbound
    // token stream and one judgement.
    Node& node = add_member(test::group());
    auto raw = connect_raw(node);
    // Captured while the connection is up, since most cases lose it before the event's connection
    // id is compared.
    const auto connections = node.swarm->connections_of(raw->peer);
    ASSERT_EQ(connections.size(), 1u);
    // The node's own token goes to the raw peer, which reads it: no further event.
    ASSERT_TRUE(run_until([&] {
      bool served = false;
      on_worker([&] { served = raw->node_requests == 1; });
      return served;
    }));
    const int stream = open(raw);
    ASSERT_GE(stream, 0);
    // Uses the default `end = true`, so the stream closes after the bytes; that closing is what
    // decides the cases with no bytes or an unfinished frame.
    ASSERT_TRUE(write(raw, stream, c.bytes(*raw)));
    ASSERT_TRUE(run_until([&] { return !auth_events(node).empty(); }));
    // Only a valid token keeps the connection.
    const bool admitted = c.expected && *c.expected == AuthResult::ValidAuth;
    EXPECT_TRUE(run_until([&] { return node.swarm->is_connected(raw->peer) == admitted; }));

    // Read again after the connection has reached its expected state, so a second event raised by
    // the disconnect would break the count of one.
    const auto events = auth_events(node);
    ASSERT_EQ(events.size(), 1u);
    const group_auth::Event& event = events.front();
    EXPECT_EQ(event.peer, raw->peer);
    EXPECT_EQ(event.connection, connections.front());
    ASSERT_EQ(event.result.has_value(), c.expected.has_value()) << event.to_string();
    if (c.expected) {
      EXPECT_EQ(*event.result, *c.expected);
    } else {
      EXPECT_EQ(event.result.error().kind, c.expected.error().kind);
      EXPECT_NE(event.result.error().to_string().find(c.error_text), std::string::npos) << event.to_string();
    }
    release(raw);
  }
}

TEST_F(GroupAuthHandlerTest, APeerWithoutATokenAtTheDeadlineIsReportedAndDisconnected) {
  struct Case {
    const char* name;
    bool opens_stream;  // opens its stream and writes half a frame, then stays silent
  };
  for (const Case& c : {Case{"half a frame, then silence", true}, Case{"no stream at all", false}}) {
    SCOPED_TRACE(c.name);
    GroupAuthTimings timings;
    // Short enough to keep the test quick; the value reappears in the expected failure text below.
    timings.token_timeout = 300ms;
    Node& node = add_member(test::group(), timings);
    auto raw = connect_raw(node);
    int stream = -1;
    if (c.opens_stream) {
      stream = open(raw);
      ASSERT_GE(stream, 0);
      // Only the prefix is sent, announcing 50 bytes. `end = false` keeps the write side open, so
      // the node sees no truncated frame and only the deadline can end the wait.
      ASSERT_TRUE(write(raw, stream, prefix(50), false));
    }

    ASSERT_TRUE(run_until([&] { return !auth_events(node).empty(); }));
    const auto events = auth_events(node);
    ASSERT_EQ(events.size(), 1u);
    ASSERT_FALSE(events.front().result.has_value());
    EXPECT_EQ(events.front().result.error().to_string(),
              "Other(no group auth token within 300ms of the connection's start)");
    EXPECT_TRUE(run_until([&] { return !node.swarm->is_connected(raw->peer); }));
    // The silent peer's stream was let go with its connection.
    if (c.opens_stream) EXPECT_EQ(on_worker_until_done(raw->released_by_node(stream)), true);
    release(raw);
  }
}

TEST_F(GroupAuthHandlerTest, OnlyTheFirstInboundStreamIsServed) {
  Node& node = add_member(test::group());
  auto raw = connect_raw(node);
  const int first = open(raw);
  ASSERT_GE(first, 0);
  // Waits until the node has taken the first stream; a second open before that could still find
  // the protocol on offer.
  ASSERT_TRUE(run_until([&] { return log().containing({"ConnectionEvent negotiated inbound"}).size() == 1; }));
  // The protocol is no longer offered on this connection.
  EXPECT_EQ(open(raw), -1);

  // The refused second open must leave the first stream usable: its token is still read and
  // judged.
  ASSERT_TRUE(write(raw, first, token_frame(raw->identity, test::group())));
  ASSERT_TRUE(run_until([&] { return !auth_events(node).empty(); }));
  EXPECT_EQ(open(raw), -1);
  // Leaves time for a late extra event or negotiation to appear before the counts are checked.
  run_for(300ms);

  const auto events = auth_events(node);
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(events.front().result.has_value());
  EXPECT_EQ(*events.front().result, AuthResult::ValidAuth);
  EXPECT_EQ(log().containing({"ConnectionEvent negotiated inbound"}).size(), 1u);
  release(raw);
}

TEST_F(GroupAuthHandlerTest, APeerWithoutTheProtocolIsAskedAgainOnlyAfterAGrowingPause) {
  Node& node = add_member(test::group());
  auto raw = connect_raw(node, false);
  const auto requests = [&] {
    int count = 0;
    // Read on the worker thread, where serve() changes the counter.
    on_worker([&] { count = raw->node_requests; });
    return count;
  };
  // Pauses of 0.5 s and then 1 s before the second and third requests; without them the handler
  // would have asked hundreds of times by then.
  ASSERT_TRUE(run_until([&] { return requests() >= 3; }));
  // A request is counted before its refusal reaches the node, so the matching failure event may
  // lag behind and is waited for.
  ASSERT_TRUE(run_until([&] { return static_cast<int>(auth_events(node).size()) >= requests(); }));
  const int asked = requests();
  // Leaves room for a fourth request on a slow run; with the pause doubled to 2 s it is due about
  // 3.5 s after the first.
  EXPECT_LE(asked, 4);

  // One failure per refused request, each reported once.
  const auto events = auth_events(node);
  EXPECT_EQ(static_cast<int>(events.size()), asked);
  for (const auto& event : events) {
    ASSERT_FALSE(event.result.has_value());
    EXPECT_EQ(event.result.error().to_string(), "Other(protocol not supported by the peer)");
  }
  EXPECT_EQ(static_cast<int>(log().containing({"Dial upgrade error"}).size()), asked);
  // Failing to deliver the node's own token says nothing about the peer's membership, so it must
  // not cost the connection.
  EXPECT_TRUE(node.swarm->is_connected(raw->peer));
  release(raw);
}

}  // namespace
}  // namespace p2p::group_auth
