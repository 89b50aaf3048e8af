#include "netstack/multistream/negotiate.h"

#include <string>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "netstack/multistream/lazy_dialer.h"
#include "netstack/multistream/message.h"
#include "netstack/core/testing/memory_stream.h"
#include "netstack/core/testing/run.h"

namespace netstack::multistream {
namespace {

using namespace std::chrono_literals;
using testing::make_stream_pair;
using testing::run_both;
using testing::run_until_done;
using Result = rt::Expected<Negotiated, NegotiationError>;

// Builds the expected or scripted bytes with the real encoder, so these tests rely on
// message_test.cpp to pin the format itself. A failed encode is reported with EXPECT because
// ASSERT cannot be used in a function that returns a value.
std::string wire(std::initializer_list<std::string_view> texts) {
  std::vector<uint8_t> out;
  for (auto text : texts) EXPECT_TRUE(encode_message(out, text));
  return {out.begin(), out.end()};
}

// Reads until end of stream, a failure, or `enough` bytes.
asio::awaitable<std::string> read_all(Stream& stream, size_t enough = SIZE_MAX) {
  std::string out;
  // `enough` is checked between chunks and a chunk is appended whole, so the result can be longer
  // than asked for.
  while (out.size() < enough) {
    auto chunk = co_await stream.read_some();
    if (!chunk || chunk->empty()) co_return out;
    out.append(chunk->begin(), chunk->end());
  }
  co_return out;
}

// A scripted remote: writes `send`, closes its side when asked, and returns what it reads (up to
// `enough` bytes).
asio::awaitable<std::string> scripted_peer(std::unique_ptr<Stream> stream, std::string send, bool close_after,
                                           size_t enough = SIZE_MAX) {
  // A failed write is ignored, since our side may already have reset the stream; what the peer
  // then reads tells the outcome.
  if (!send.empty()) (void)co_await stream->write(rt::Bytes::copy_from(send));
  // Closes the sending direction alone; the peer goes on reading answers below.
  if (close_after) stream->close_write();
  co_return co_await read_all(*stream, enough);
}

class MultistreamNegotiation : public ::testing::Test {
 protected:
  asio::io_context io;
};

TEST_F(MultistreamNegotiation, OurDialerAndListenerAgree) {
  struct Case {
    const char* name;
    std::vector<std::string> dialer;
    std::vector<std::string> listener;
    // Empty when the two sides share no protocol and both must fail.
    std::optional<std::string> agreed;
  };
  // In the second case the listener refuses version 2 with "na" and echoes version 1, so the
  // dialer's second round is covered as well.
  const std::vector<Case> cases = {
      {"first proposal", {"/ipfs/ping/1.0.0"}, {"/a/1", "/ipfs/ping/1.0.0"}, "/ipfs/ping/1.0.0"},
      {"after a refusal", {"/velmora/vid/2", "/velmora/vid/1"}, {"/velmora/vid/1"}, "/velmora/vid/1"},
      {"nothing in common", {"/x/1", "/y/1"}, {"/z/1"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = make_stream_pair(io.get_executor());
    auto [dialed, listened] = run_both(io, dialer_select(std::move(a), c.dialer), listener_select(std::move(b), c.listener));
    if (!c.agreed) {
      ASSERT_FALSE(dialed.has_value());
      // The listener's own error is left open below, because it depends on how the dialer's reset
      // reaches it.
      EXPECT_EQ(dialed.error(), NegotiationError::NotSupported);
      // Our dialer resets the stream after the last refusal, which ends the listener too.
      ASSERT_FALSE(listened.has_value());
      continue;
    }
    ASSERT_TRUE(dialed.has_value()) << describe(dialed.error());
    ASSERT_TRUE(listened.has_value()) << describe(listened.error());
    EXPECT_EQ(dialed->protocol, *c.agreed);
    EXPECT_EQ(listened->protocol, *c.agreed);
    // The negotiated pair carries application bytes both ways.
    auto payload = run_until_done(io, [&]() -> asio::awaitable<std::string> {
      (void)co_await dialed->stream->write(rt::Bytes::copy_from(std::string_view("hello")));
      // Without this close, read_all on the other side would wait for more after "hello" and the
      // run would not finish.
      dialed->stream->close_write();
      co_return co_await read_all(*listened->stream);
    }());
    EXPECT_EQ(payload, "hello");
  }
}

TEST_F(MultistreamNegotiation, ListenerAnswersRawDialers) {
  struct Case {
    const char* name;
    std::string dialer_sends;
    std::string expected_answer;
    std::optional<std::string> protocol;
    std::string data_after;  // what the negotiated stream must read first
    // Also steers the script: when set, the peer closes its side after sending and reads until the
    // stream ends or fails.
    std::optional<NegotiationError> error;
  };
  const std::vector<Case> cases = {
      {"header and proposal in one write", wire({"/multistream/1.0.0", "/ipfs/ping/1.0.0"}),
       wire({"/multistream/1.0.0", "/ipfs/ping/1.0.0"}), "/ipfs/ping/1.0.0", ""},
      {"lazy dialer sends data after its proposal", wire({"/multistream/1.0.0", "/ipfs/ping/1.0.0"}) + "0123456789abcdef",
       wire({"/multistream/1.0.0", "/ipfs/ping/1.0.0"}), "/ipfs/ping/1.0.0", "0123456789abcdef"},
      {"unknown protocol refused, then the next accepted",
       wire({"/multistream/1.0.0", "/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"}),
       wire({"/multistream/1.0.0", "na", "/ipfs/ping/1.0.0"}), "/ipfs/ping/1.0.0", ""},
      {"wrong header", wire({"/multistream/2.0.0", "/ipfs/ping/1.0.0"}), "", std::nullopt, "",
       NegotiationError::InvalidMessage},
      // On failure the listener resets the stream, which discards whatever answer was still unread.
      {"oversized proposal", wire({"/multistream/1.0.0"}) + std::string("\x80\x80\x01", 3), "", std::nullopt, "",
       NegotiationError::MessageTooLong},
      {"dialer closes before proposing", wire({"/multistream/1.0.0"}), "", std::nullopt, "",
       NegotiationError::StreamEnded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ours, theirs] = make_stream_pair(io.get_executor());
    // On success the negotiated stream stays open, so the peer stops once it has as many bytes as
    // the expected answer. Waiting for an end of stream would hang.
    auto [result, answer] = run_both(io, listener_select(std::move(ours), {"/ipfs/ping/1.0.0"}),
                                     scripted_peer(std::move(theirs), c.dialer_sends, c.error.has_value(),
                                                   c.error ? SIZE_MAX : c.expected_answer.size()));
    // Failing cases expect an empty answer, even where the listener had a header ready to send.
    EXPECT_EQ(answer, c.expected_answer);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << describe(result.error());
    EXPECT_EQ(result->protocol, *c.protocol);
    // These bytes reached the listener together with the negotiation, so this read shows that they
    // were kept and come out first, without the messages before them.
    if (!c.data_after.empty()) {
      auto first = run_until_done(io, result->stream->read_some());
      ASSERT_TRUE(first.has_value());
      EXPECT_EQ(std::string(first->begin(), first->end()), c.data_after);
    }
  }
}

// Each unknown proposal draws an "na"; past MAX_PROPOSALS the listener gives up, so a dialer cannot
// keep it answering for the whole time limit.
TEST_F(MultistreamNegotiation, ListenerStopsAnsweringAfterTheProposalLimit) {
  struct Case {
    const char* name;
    size_t unknown;  // unknown proposals before "/ipfs/ping/1.0.0"
    bool agreed;
  };
  // The known protocol comes last and counts as a proposal too. With 15 unknown names it is the
  // 16th and is accepted; with 16 it is the 17th and is refused although the listener speaks it.
  const std::vector<Case> cases = {
      {"last unknown proposal within the limit", MAX_PROPOSALS - 1, true},
      {"one unknown proposal too many", MAX_PROPOSALS, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string_view> texts{PROTOCOL_HEADER};
    std::vector<std::string> names;
    // All names are stored before `texts` takes views of them. Growing `names` afterwards could
    // move the strings and leave those views dangling.
    for (size_t i = 0; i < c.unknown; ++i) names.push_back("/probe/" + std::to_string(i));
    for (const auto& name : names) texts.push_back(name);
    texts.push_back("/ipfs/ping/1.0.0");
    std::vector<uint8_t> sent;
    for (auto text : texts) ASSERT_TRUE(encode_message(sent, text));
    std::vector<uint8_t> expected;
    ASSERT_TRUE(encode_message(expected, PROTOCOL_HEADER));
    // One refusal per unknown name, between the header and the final echo. The comparison at the
    // end therefore catches a missing, extra or misplaced answer.
    for (size_t i = 0; i < c.unknown; ++i) ASSERT_TRUE(encode_message(expected, NOT_AVAILABLE));
    ASSERT_TRUE(encode_message(expected, "/ipfs/ping/1.0.0"));

    auto [ours, theirs] = make_stream_pair(io.get_executor());
    // In the failing case no byte count is awaited: the peer reads until the reset ends its loop.
    // Its answer is not compared, because how much it read before the reset is not fixed.
    auto [result, answer] = run_both(io, listener_select(std::move(ours), {"/ipfs/ping/1.0.0"}),
                                     scripted_peer(std::move(theirs), std::string(sent.begin(), sent.end()), false,
                                                   c.agreed ? expected.size() : SIZE_MAX));
    if (!c.agreed) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), NegotiationError::TooManyProposals);
      // Ties the message text to the constant, so that the number shown to a user matches the
      // limit applied.
      EXPECT_NE(describe(result.error()).find(std::to_string(MAX_PROPOSALS)), std::string_view::npos);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << describe(result.error());
    EXPECT_EQ(result->protocol, "/ipfs/ping/1.0.0");
    EXPECT_EQ(answer, std::string(expected.begin(), expected.end()));
  }
}

TEST_F(MultistreamNegotiation, DialerRejectsUnexpectedAnswers) {
  struct Case {
    const char* name;
    std::string listener_sends;
    NegotiationError error;
  };
  // The dialer proposes a single protocol, so one "na" already exhausts its list. In the "no
  // header" case the peer sends the right protocol name, but it arrives where the header belongs
  // and is rejected.
  const std::vector<Case> cases = {
      {"refusal", wire({"/multistream/1.0.0", "na"}), NegotiationError::NotSupported},
      {"answer for another protocol", wire({"/multistream/1.0.0", "/other/1"}), NegotiationError::InvalidMessage},
      {"no header", wire({"/ipfs/ping/1.0.0"}), NegotiationError::InvalidMessage},
      {"listener closes", wire({"/multistream/1.0.0"}), NegotiationError::StreamEnded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ours, theirs] = make_stream_pair(io.get_executor());
    // The peer sends its whole script without waiting for the proposal and then closes, so a
    // dialer that wants more than the script holds sees the end of the stream and not a timeout.
    auto [result, proposal] = run_both(io, dialer_select(std::move(ours), {"/ipfs/ping/1.0.0"}),
                                       scripted_peer(std::move(theirs), c.listener_sends, true));
    // The header takes 1 + 18 + 1 = 20 bytes and the proposal 1 + 16 + 1 = 18, 38 together. The
    // cut at 40 lies beyond that, so extra bytes after the proposal fail the comparison too.
    EXPECT_EQ(proposal.substr(0, 40), wire({"/multistream/1.0.0", "/ipfs/ping/1.0.0"}));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
}

// A lazy dialer's data goes out behind its proposal; our listener keeps it for the stream, and the
// dialer reads the listener's data once the answer is checked.
TEST_F(MultistreamNegotiation, LazyDialerDataReachesOurListener) {
  auto [a, b] = make_stream_pair(io.get_executor());
  auto dialer = [](std::unique_ptr<Stream> stream) -> asio::awaitable<std::string> {
    std::string protocol = "/velmora/vid/1";
    auto lazy = co_await propose_lazily(std::move(stream), std::move(protocol));
    if (!lazy) co_return std::string(describe(lazy.error()));
    (void)co_await (*lazy)->write(rt::Bytes::copy_from(std::string_view("hello")));
    (*lazy)->close_write();
    if (auto answer = co_await (*lazy)->confirmed(); !answer) co_return std::string(describe(answer.error()));
    co_return co_await read_all(**lazy);
  };
  auto listener = [](std::unique_ptr<Stream> stream, std::vector<std::string> served) -> asio::awaitable<std::string> {
    auto negotiated = co_await listener_select(std::move(stream), std::move(served));
    if (!negotiated) co_return std::string(describe(negotiated.error()));
    (void)co_await negotiated->stream->write(rt::Bytes::copy_from(std::string_view("world")));
    negotiated->stream->close_write();
    co_return co_await read_all(*negotiated->stream);
  };
  auto [dialer_read, listener_read] = run_both(io, dialer(std::move(a)), listener(std::move(b), {"/velmora/vid/1"}));
  EXPECT_EQ(listener_read, "hello");
  EXPECT_EQ(dialer_read, "world");
}

TEST_F(MultistreamNegotiation, LazyDialerChecksTheAnswerOnItsFirstRead) {
  struct Case {
    const char* name;
    std::string listener_sends;
    std::optional<NegotiationError> error;
    std::string data_after;  // what the dialer reads after the answer
  };
  const std::vector<Case> cases = {
      {"accepted, data behind the answer", wire({"/multistream/1.0.0", "/ipfs/ping/1.0.0"}) + "pong", std::nullopt,
       "pong"},
      {"refusal", wire({"/multistream/1.0.0", "na"}), NegotiationError::NotSupported, ""},
      {"answer for another protocol", wire({"/multistream/1.0.0", "/other/1"}), NegotiationError::InvalidMessage, ""},
      {"no header", wire({"/ipfs/ping/1.0.0"}), NegotiationError::InvalidMessage, ""},
      {"listener closes", wire({"/multistream/1.0.0"}), NegotiationError::StreamEnded, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ours, theirs] = make_stream_pair(io.get_executor());
    struct Seen {
      std::optional<NegotiationError> error;
      std::optional<StreamError> read_error;
      std::string read;
    };
    auto dialer = [](std::unique_ptr<Stream> stream) -> asio::awaitable<Seen> {
      Seen seen;
      std::string protocol = "/ipfs/ping/1.0.0";
      auto lazy = co_await propose_lazily(std::move(stream), std::move(protocol));
      if (!lazy) {
        seen.error = lazy.error();
        co_return seen;
      }
      (void)co_await (*lazy)->write(rt::Bytes::copy_from(std::string_view("ping")));
      (*lazy)->close_write();
      auto answer = co_await (*lazy)->confirmed();
      if (!answer) seen.error = answer.error();
      auto chunk = co_await (*lazy)->read_some();
      if (!chunk) {
        seen.read_error = chunk.error();
      } else {
        seen.read.assign(chunk->begin(), chunk->end());
      }
      co_return seen;
    };
    auto [seen, sent] = run_both(io, dialer(std::move(ours)), scripted_peer(std::move(theirs), c.listener_sends, true));
    EXPECT_EQ(sent, wire({"/multistream/1.0.0", "/ipfs/ping/1.0.0"}) + "ping")
        << "the proposal and the data leave without waiting for the answer";
    EXPECT_EQ(seen.error, c.error);
    if (c.error) {
      EXPECT_EQ(seen.read_error, StreamError::Reset) << "a failed answer reads as reset";
      continue;
    }
    EXPECT_EQ(seen.read_error, std::nullopt);
    EXPECT_EQ(seen.read, c.data_after);
  }
}

TEST_F(MultistreamNegotiation, StalledPeerHitsTheTimeLimitInBothRoles) {
  for (bool as_dialer : {true, false}) {
    SCOPED_TRACE(as_dialer ? "dialer" : "listener");
    // `theirs` is held but neither read nor written during the negotiation, which makes the peer
    // silent without closing the stream.
    auto [ours, theirs] = make_stream_pair(io.get_executor());
    // Taken before the coroutine is created, so the measured time covers the whole limit. Only a
    // lower bound is checked, as a slow machine may take longer.
    const auto started = std::chrono::steady_clock::now();
    auto result = run_until_done(io, as_dialer ? dialer_select(std::move(ours), {"/ipfs/ping/1.0.0"}, 200ms)
                                               : listener_select(std::move(ours), {"/ipfs/ping/1.0.0"}, 200ms));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), NegotiationError::Timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    // The stalled peer sees the stream reset.
    auto after = run_until_done(io, theirs->read_some());
    // The listener waits for a header before it writes anything, so its peer meets the reset on
    // the first read. The dialer has already written, and those bytes must be drained first.
    if (as_dialer) {
      // the dialer's proposal arrived before the reset
      while (after.has_value() && !after->empty()) after = run_until_done(io, theirs->read_some());
    }
    ASSERT_FALSE(after.has_value());
    // A plain end of stream would be an empty chunk, so this tells a reset from an orderly close.
    EXPECT_EQ(after.error(), StreamError::Reset);
  }
}

}  // namespace
}  // namespace netstack::multistream
