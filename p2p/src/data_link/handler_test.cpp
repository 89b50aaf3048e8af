#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "netstack/multistream/message.h"
#include "p2p/src/data_link/testing/handler_rig.h"
#include "runtime/log/testing/log_capture.h"

namespace p2p::data_link {
namespace {

using namespace std::chrono_literals;
using netstack::swarm::StreamUpgradeError;
using testing::config_with;
using testing::HandlerRig;
using testing::text_frame;
using testing::wire_of;
using rt::log::testing::LogCapture;

// What the data link logged: the one log capture of this test program.
LogCapture& captured_log() { return LogCapture::install("p2p::data_link=trace"); }

// Returns whether the write succeeded. With `end` false the writing side stays open, which is how
// a test keeps an inbound stream running until its time limit; with `end` true it is closed even
// after a failed write.
asio::awaitable<bool> send_bytes(netstack::Stream& stream, std::vector<uint8_t> bytes, bool end) {
  auto written = co_await stream.write(rt::Bytes::adopt(std::move(bytes)));
  if (end) stream.close_write();
  co_return written.has_value();
}

// Reads to the peer's end (nullopt) or to a stream error; the bytes read go to `into`.
asio::awaitable<std::optional<netstack::StreamError>> read_to_end(netstack::Stream& stream, std::vector<uint8_t>& into) {
  for (;;) {
    auto chunk = co_await stream.read_some();
    if (!chunk) co_return chunk.error();
    // An empty chunk marks the peer's orderly end, so nullopt means that everything written has
    // arrived. Bytes read before an error stay in `into`.
    if (chunk->empty()) co_return std::nullopt;
    into.insert(into.end(), chunk->begin(), chunk->end());
  }
}

// Reads until `into` holds `count` bytes (nullopt), or to a stream error or a premature end.
asio::awaitable<std::optional<netstack::StreamError>> read_bytes(netstack::Stream& stream, size_t count,
                                                                 std::vector<uint8_t>& into) {
  while (into.size() < count) {
    auto chunk = co_await stream.read_some();
    if (!chunk) co_return chunk.error();
    if (chunk->empty()) co_return netstack::StreamError::Io;
    into.insert(into.end(), chunk->begin(), chunk->end());
  }
  co_return std::nullopt;
}

// Runs the same steps for each order of permission and first step. A frame is published on either
// side of the late permission, so the request count also shows that nothing is asked for without
// admission and that two frames share one request.
TEST(DataLinkHandlerTest, PermissionIsReportedInOrder) {
  struct Case {
    const char* name;
    bool wait_for_permission;
    bool allow_before_first_step;
    bool allow_after_first_step;
    std::vector<ReportKind> expected;
  };
  const std::vector<Case> cases = {
      {"permission never comes", true, false, false, {ReportKind::WaitingPermissionToStream}},
      {"permission before the first step", true, true, false, {ReportKind::StreamAllowed}},
      {"permission after the first step", true, false, true,
       {ReportKind::WaitingPermissionToStream, ReportKind::StreamAllowed}},
      {"no permission needed", false, false, false, {ReportKind::StreamAllowed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandlerRig rig(config_with(c.wait_for_permission));
    rig.start();
    // Given straight to the handler while it is still Fresh, before the drain below. It then finds
    // itself admitted at its first step and goes to StreamAllowed without reporting
    // WaitingPermissionToStream.
    if (c.allow_before_first_step) rig.handler->on_behaviour_event(AllowStream{});
    rig.drain();
    rig.publish(text_frame(1, "a"));
    rig.drain();
    if (c.allow_after_first_step) rig.command(AllowStream{});
    rig.publish(text_frame(2, "b"));
    rig.run_for(50ms);
    EXPECT_EQ(rig.report_kinds(), c.expected);
    // The last report tells the outcome: after StreamAllowed one request is out, still unanswered,
    // so the second frame asks for no other stream; without it the handler stays in
    // PermissionPending.
    const bool sends = c.expected.back() == ReportKind::StreamAllowed;
    EXPECT_EQ(rig.requests, sends ? 1 : 0);
    EXPECT_EQ(rig.handler->state(), sends ? HandlerState::Streaming : HandlerState::PermissionPending);
  }
}

// With a capacity of 3 and five frames published early, the channel still holds 3, 4 and 5. Frames
// 6 and 7 arrive while the stream request is unanswered and join the same batch, so one stream
// carries 3 to 7 in order.
TEST(DataLinkHandlerTest, RetainedFramesGoFirstAndFramesTakenMeanwhileShareTheNextStream) {
  DataLinkConfig config = config_with(true);
  config.outbound_capacity = 3;
  HandlerRig rig(config);
  // Published before the handler runs: the channel keeps the newest three.
  for (uint32_t i = 1; i <= 5; ++i) (void)rig.outgoing_sender->try_publish(text_frame(i, "frame " + std::to_string(i)));
  rig.start();
  rig.drain();
  // Before admission the handler leaves the retained frames alone and asks for nothing.
  ASSERT_EQ(rig.requests, 0);
  rig.command(AllowStream{});
  ASSERT_TRUE(rig.run_until([&] { return rig.handler->pending_frames() == 3; }));
  EXPECT_EQ(rig.requests, 1) << "one stream request at a time";
  rig.publish(text_frame(6, "frame 6"));
  rig.publish(text_frame(7, "frame 7"));
  ASSERT_TRUE(rig.run_until([&] { return rig.handler->pending_frames() == 5; }));
  EXPECT_EQ(rig.requests, 1);
  EXPECT_EQ(rig.connection_stats().frames_sent, 0u) << "frames waiting for a stream are not sent yet";

  auto peer = rig.outbound_stream();
  // Opening the stream hands the whole batch to the writer at once: all five count as tried and
  // none is pending, although the peer has read nothing yet.
  EXPECT_EQ(rig.handler->counters().items_tried, 5u);
  EXPECT_EQ(rig.handler->pending_frames(), 0u);
  std::vector<uint8_t> received;
  EXPECT_EQ(rig.run(read_to_end(*peer, received)), std::nullopt);
  EXPECT_EQ(rig.connection_stats().frames_sent, 5u);
  // Only payload bytes are counted, not the length prefix or frame header: five payloads of 7
  // bytes make 35.
  EXPECT_EQ(rig.connection_stats().bytes_sent, 5u * std::string_view("frame 3").size());
  EXPECT_EQ(rig.connection_stats().frames_received, 0u);
  std::vector<LinkFrame> expected;
  for (uint32_t i = 3; i <= 7; ++i) expected.push_back(text_frame(i, "frame " + std::to_string(i)));
  EXPECT_EQ(received, wire_of(expected));
  peer->close_write();
  ASSERT_TRUE(rig.run_until([&] { return rig.handler->counters().items_sent == 5; }));
  // Streams and items are counted apart: five frames sent, one stream.
  EXPECT_EQ(rig.handler->counters().out_stream_ok, 1u);
  EXPECT_EQ(rig.requests, 1);
}

TEST(DataLinkHandlerTest, FramesSkippedByAHandlerThatFellBehindAreCountedButNotTheHistoryBeforeIt) {
  DataLinkConfig config = config_with(true);
  config.outbound_capacity = 3;
  HandlerRig rig(config);
  // History from before the connection: the first catch-up skips two frames that were never its own.
  for (uint32_t i = 1; i <= 5; ++i) (void)rig.outgoing_sender->try_publish(text_frame(i, "early"));
  rig.start();
  // The catch-up after admission takes 3, 4 and 5. Frames 1 and 2 had left the channel before the
  // handler took its first frame, so the skipped counter must stay 0.
  rig.command(AllowStream{});
  ASSERT_TRUE(rig.run_until([&] { return rig.handler->pending_frames() == 3; }));
  EXPECT_EQ(rig.outgoing_counters->skipped.load(), 0u);

  // Seven frames while the handler takes no step: the channel keeps three, four are skipped.
  for (uint32_t i = 6; i <= 12; ++i) (void)rig.outgoing_sender->try_publish(text_frame(i, "late"));
  // No stream is ever opened here, so the batch only grows: 3, 4 and 5 from before plus 10, 11 and
  // 12. Frames 6 to 9 fell out of the channel unread, and these four count because the handler had
  // already taken frames.
  ASSERT_TRUE(rig.run_until([&] { return rig.handler->pending_frames() == 6; }));
  EXPECT_EQ(rig.outgoing_counters->skipped.load(), 4u);
  EXPECT_EQ(rig.connection_stats().frames_dropped, 4u) << "what the connection never sent counts as its drops";
}

// A live video frame: published `age` ago, `size` bytes.
LinkFrame live_frame(uint32_t sequence, size_t size, std::chrono::steady_clock::duration age = 0ms) {
  // The fill byte depends on the sequence (1 gives 'b', 5 gives 'f'), so payloads of equal size
  // still differ when wire bytes are compared. Sequences must stay small for the byte to remain a
  // letter.
  LinkFrame frame{FrameKind::VideoFrame, sequence, rt::Bytes::copy_from(std::string(size, static_cast<char>('a' + sequence)))};
  // Dating the frame back makes it old on arrival, so no test has to sleep past MAX_FRAME_AGE. The
  // age keeps growing while the test runs.
  frame.published = std::chrono::steady_clock::now() - age;
  return frame;
}

// While a batch is being written, the frames behind it wait: young live frames all of them, a live frame
// that waited too long only if no newer live frame waits, a frame too old not at all, metadata always.
// Nothing more is requested until the writer is done, and the next stream carries what waited.
TEST(DataLinkHandlerTest, ALinkBehindKeepsRecentFramesWaitingAndCountsWhatItDropped) {
  HandlerRig rig(config_with(false));
  rig.start();
  rig.drain();
  // Larger than the in-memory stream holds: its writer waits for the peer to read.
  const LinkFrame first = live_frame(1, 100 * 1024);
  rig.publish(first);
  ASSERT_TRUE(rig.run_until([&] { return rig.requests == 1; }));
  auto peer = rig.outbound_stream();
  rig.run_for(20ms);

  const LinkFrame meta = text_frame(3, "meta", FrameKind::VideoMetaFrame);
  const auto waited = MAX_WAIT_BEHIND_NEWER + 50ms;
  const LinkFrame recent = live_frame(6, 10);
  const LinkFrame newest = live_frame(7, 10);
  rig.publish(live_frame(2, 10, MAX_FRAME_AGE + 100ms));
  rig.publish(live_frame(3, 10, waited));
  rig.publish(meta);
  rig.publish(live_frame(4, 10, waited));
  rig.publish(live_frame(5, 10, waited));
  rig.publish(recent);
  rig.publish(newest);
  ASSERT_TRUE(rig.run_until([&] { return rig.handler->pending_frames() == 3; }));
  EXPECT_EQ(rig.connection_stats().frames_dropped, 4u);
  EXPECT_EQ(rig.requests, 1) << "no second stream while the first is written";
  EXPECT_EQ(rig.outgoing_counters->dropped.load(), 4u);

  std::vector<uint8_t> received;
  EXPECT_EQ(rig.run(read_to_end(*peer, received)), std::nullopt);
  EXPECT_EQ(received, wire_of({first}));
  ASSERT_TRUE(rig.run_until([&] { return rig.requests == 2; }));
  auto next = rig.outbound_stream();
  std::vector<uint8_t> next_received;
  EXPECT_EQ(rig.run(read_to_end(*next, next_received)), std::nullopt);
  EXPECT_EQ(next_received, wire_of({meta, recent, newest}));
  EXPECT_EQ(rig.connection_stats().frames_sent, 4u);
  EXPECT_EQ(rig.connection_stats().frames_dropped, 4u);
}

// Two streams whose peer has not read them to the end hold the next batch back, unless the link is
// idle (the peer's transport took what was sent): then one more stream carries it, and no fourth.
TEST(DataLinkHandlerTest, AThirdStreamOnlyWhileTheLinkIsIdle) {
  constexpr uint64_t RATE = 10'000'000;
  struct Case {
    const char* name;
    netstack::CongestionSample link;
    bool third_stream;
  };
  const Case cases[] = {
      {"queue in flight", {.delivery_rate_bytes_per_second = RATE, .bytes_in_flight = 100 * 1024}, false},
      {"nothing acknowledged yet", {.delivery_rate_bytes_per_second = 0, .bytes_in_flight = 0}, false},
      {"all acknowledged", {.delivery_rate_bytes_per_second = RATE, .bytes_in_flight = 0}, true},
      {"an acknowledgement delayed",
       {.delivery_rate_bytes_per_second = RATE, .bytes_in_flight = IDLE_LINK_BYTES_IN_FLIGHT}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandlerRig rig(config_with(false));
    rig.start();
    rig.drain();
    // Written whole but not ended by the peer, as a peer that reads its streams one by one leaves them.
    std::vector<std::unique_ptr<netstack::testing::MemoryStream>> unread;
    for (uint32_t i = 1; i <= MAX_STREAMS_IN_FLIGHT; ++i) {
      rig.publish(text_frame(i, "frame"));
      ASSERT_TRUE(rig.run_until([&] { return rig.requests == static_cast<int>(i); }));
      unread.push_back(rig.outbound_stream());
      ASSERT_TRUE(rig.run_until([&] { return rig.handler->counters().items_sent == i; }));
    }
    rig.congestion->publish(c.link);
    rig.publish(text_frame(10, "waits or goes"));
    ASSERT_TRUE(rig.run_until([&] { return rig.handler->pending_frames() == 1; }));
    EXPECT_EQ(rig.requests, static_cast<int>(MAX_STREAMS_IN_FLIGHT) + (c.third_stream ? 1 : 0));
    if (!c.third_stream) continue;
    unread.push_back(rig.outbound_stream());
    ASSERT_TRUE(rig.run_until([&] { return rig.handler->counters().items_sent == MAX_STREAMS_IN_FLIGHT + 1; }));
    rig.publish(text_frame(11, "waits"));
    ASSERT_TRUE(rig.run_until([&] { return rig.handler->pending_frames() == 1; }));
    EXPECT_EQ(rig.requests, static_cast<int>(MAX_STREAMS_IN_FLIGHT) + 1) << "no fourth stream";
    // The peer ending one stream makes room for the waiting frame.
    unread.front()->close_write();
    ASSERT_TRUE(rig.run_until([&] { return rig.requests == static_cast<int>(MAX_STREAMS_IN_FLIGHT) + 2; }));
  }
}

// Frames taken while a stream is being opened go with it unsorted; the writer still starts none that
// has grown too old by its turn, nor one that a newer frame of the batch supersedes.
TEST(DataLinkHandlerTest, TheWriterStartsNoFrameTooOldOrSupersededByItsTurn) {
  HandlerRig rig(config_with(false));
  rig.start();
  rig.drain();
  const LinkFrame fresh = live_frame(1, 10);
  const LinkFrame newest = live_frame(4, 10);
  rig.publish(fresh);
  rig.publish(live_frame(2, 10, MAX_FRAME_AGE + 100ms));
  rig.publish(live_frame(3, 10, MAX_WAIT_BEHIND_NEWER + 50ms));
  rig.publish(newest);
  ASSERT_TRUE(rig.run_until([&] { return rig.handler->pending_frames() == 4; }));
  ASSERT_EQ(rig.requests, 1);
  auto peer = rig.outbound_stream();
  std::vector<uint8_t> received;
  EXPECT_EQ(rig.run(read_to_end(*peer, received)), std::nullopt);
  EXPECT_EQ(received, wire_of({fresh, newest}));
  peer->close_write();
  ASSERT_TRUE(rig.run_until([&] { return rig.handler->counters().out_stream_ok == 1; }));
  EXPECT_EQ(rig.handler->counters().items_sent, 2u);
  EXPECT_EQ(rig.connection_stats().frames_dropped, 2u);
  EXPECT_EQ(rig.connection_stats().frames_sent, 2u);
}

// A stopping node drains: Drained comes only once the peer has read every frame published before it
// (the metadata counting as sent to the peer, not as a frame written), and at once when nothing is left.
TEST(DataLinkHandlerTest, DrainedOnlyOnceThePeerReadEveryFramePublished) {
  HandlerRig rig(config_with(true));
  rig.start();
  rig.command(AllowStream{});
  rig.command(Drain{});
  // Nothing was published, so there is no stream whose end must be awaited and Drained follows
  // StreamAllowed directly.
  ASSERT_TRUE(rig.run_until([&] { return rig.report_kinds().size() == 2; }));
  EXPECT_EQ(rig.report_kinds(), (std::vector{ReportKind::StreamAllowed, ReportKind::Drained}));

  HandlerRig busy(config_with(true));
  busy.start();
  busy.command(AllowStream{});
  busy.publish(text_frame(1, "meta", FrameKind::VideoMetaFrame));
  busy.publish(text_frame(2, "last"));
  // Both frames are taken and their stream is requested before Drain arrives, so the drain has
  // real work to wait for.
  ASSERT_TRUE(busy.run_until([&] { return busy.handler->pending_frames() == 2; }));
  busy.command(Drain{});
  auto peer = busy.outbound_stream();
  std::vector<uint8_t> received;
  EXPECT_EQ(busy.run(read_to_end(*peer, received)), std::nullopt);
  EXPECT_EQ(received, wire_of({text_frame(1, "meta", FrameKind::VideoMetaFrame), text_frame(2, "last")}));
  EXPECT_EQ(busy.outgoing_counters->written.load(), 1u);
  // The peer has read everything but not closed its side. The handler learns that the frames were
  // read from the peer's end, so Drained must stay away until close_write() below.
  busy.run_for(50ms);
  EXPECT_EQ(busy.report_kinds(), std::vector{ReportKind::StreamAllowed}) << "drained before the peer's end";
  peer->close_write();
  ASSERT_TRUE(busy.run_until([&] { return busy.report_kinds().size() == 2; }));
  EXPECT_EQ(busy.report_kinds().back(), ReportKind::Drained);
}

// A request that failed leaves its batch waiting for the next frame; a drain asks for a stream at once.
TEST(DataLinkHandlerTest, ADrainSendsABatchLeftByAFailedRequest) {
  HandlerRig rig(config_with(true));
  rig.start();
  rig.command(AllowStream{});
  rig.publish(text_frame(1, "lost"));
  rig.publish(text_frame(2, "kept"));
  ASSERT_TRUE(rig.run_until([&] { return rig.handler->pending_frames() == 2; }));
  rig.fail_request(StreamUpgradeError::Timeout);
  // The failure cost frame 1 and left frame 2 in the batch, but it asks for no new stream by
  // itself. Without a later frame or a drain, frame 2 would keep waiting.
  ASSERT_EQ(rig.requests, 1);
  rig.command(Drain{});
  // Checked without run_until: the request must be out by the time the Drain command returns, with
  // no new frame to set it off.
  EXPECT_EQ(rig.requests, 2);
  auto peer = rig.outbound_stream();
  std::vector<uint8_t> received;
  EXPECT_EQ(rig.run(read_to_end(*peer, received)), std::nullopt);
  EXPECT_EQ(received, wire_of({text_frame(2, "kept")}));
  peer->close_write();
  ASSERT_TRUE(rig.run_until([&] { return rig.report_kinds().back() == ReportKind::Drained; }));
}

// Any of these failures takes the oldest frame of the batch, but only a refused protocol ends
// sending for good. A timeout or a stream error is reported as an error, and the rest of the batch
// goes with the next request.
TEST(DataLinkHandlerTest, AFailedRequestCostsTheOldestPendingFrame) {
  struct Case {
    const char* name;
    StreamUpgradeError failure;
    ReportKind report;
    std::optional<DataLinkError::Kind> error;
  };
  const std::vector<Case> cases = {
      {"negotiation timed out", StreamUpgradeError::Timeout, ReportKind::Error, DataLinkError::Kind::OutboundTimeout},
      {"stream failed", StreamUpgradeError::Io, ReportKind::Error, DataLinkError::Kind::Io},
      {"protocol refused", StreamUpgradeError::NotSupported, ReportKind::NoMatchingProtocol, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    captured_log().clear();
    HandlerRig rig(config_with(false));
    rig.start();
    rig.drain();
    rig.publish(text_frame(1, "one"));
    rig.publish(text_frame(2, "two"));
    ASSERT_TRUE(rig.run_until([&] { return rig.handler->pending_frames() == 2; }));
    rig.fail_request(c.failure);
    // The first report is StreamAllowed, the second tells of the failure. A refusal has its own
    // report kind and carries no error, hence the optional in the table.
    ASSERT_EQ(rig.reports.size(), 2u);
    EXPECT_EQ(rig.reports.back().kind, c.report);
    if (c.error) {
      EXPECT_EQ(rig.reports.back().error->kind(), *c.error);
    }
    EXPECT_EQ(rig.handler->pending_frames(), 1u);
    EXPECT_EQ(captured_log().containing({"other end does not support our protocol", "cid=7", "protocol=Video"}).size(),
              c.error ? 0u : 1u);

    // The next frame is what makes the handler try again after a timeout or stream error: the new
    // stream carries 2 and 3. After a refusal the same frame must cause no request.
    rig.publish(text_frame(3, "three"));
    rig.run_for(20ms);
    if (!c.error) {
      EXPECT_EQ(rig.handler->state(), HandlerState::ProtocolRefused);
      EXPECT_EQ(rig.requests, 1) << "nothing more is sent after a refusal";
      continue;
    }
    ASSERT_EQ(rig.requests, 2);
    auto peer = rig.outbound_stream();
    std::vector<uint8_t> received;
    EXPECT_EQ(rig.run(read_to_end(*peer, received)), std::nullopt);
    EXPECT_EQ(received, wire_of({text_frame(2, "two"), text_frame(3, "three")}));
  }
}

// The first stream is negotiated before its frames; once the peer has accepted the protocol, the next
// ones carry their frames behind the proposal. Their frames count as sent only when the peer's answer
// accepts; a refusal fails them as dropped and stops the sending.
TEST(DataLinkHandlerTest, OptimisticStreamsCountTheirFramesOnlyOnceAccepted) {
  struct Case {
    const char* name;
    std::vector<std::string_view> answer;
    uint64_t sent;
    uint64_t dropped;
    HandlerState state;
  };
  const std::vector<Case> cases = {
      {"accepted", {netstack::multistream::PROTOCOL_HEADER, VIDEO_PROTOCOL}, 2, 0, HandlerState::Streaming},
      {"refused", {netstack::multistream::PROTOCOL_HEADER, netstack::multistream::NOT_AVAILABLE}, 1, 1,
       HandlerState::ProtocolRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandlerRig rig(config_with(false));
    rig.start();
    rig.drain();
    rig.publish(text_frame(1, "negotiated"));
    ASSERT_TRUE(rig.run_until([&] { return rig.requests == 1; }));
    EXPECT_FALSE(rig.last_request_optimistic) << "nothing says yet that the peer serves the protocol";
    auto first = rig.outbound_stream();
    std::vector<uint8_t> received;
    EXPECT_EQ(rig.run(read_to_end(*first, received)), std::nullopt);
    first->close_write();
    ASSERT_TRUE(rig.run_until([&] { return rig.handler->counters().out_stream_ok == 1; }));

    const LinkFrame second = text_frame(2, "optimistic");
    rig.publish(second);
    ASSERT_TRUE(rig.run_until([&] { return rig.requests == 2; }));
    EXPECT_TRUE(rig.last_request_optimistic);
    auto peer = rig.optimistic_outbound_stream(std::string(VIDEO_PROTOCOL));
    std::vector<uint8_t> expected;
    for (auto text : {netstack::multistream::PROTOCOL_HEADER, VIDEO_PROTOCOL})
      ASSERT_TRUE(netstack::multistream::encode_message(expected, text));
    const auto frames = wire_of({second});
    expected.insert(expected.end(), frames.begin(), frames.end());
    std::vector<uint8_t> proposal_and_frames;
    EXPECT_EQ(rig.run(read_bytes(*peer, expected.size(), proposal_and_frames)), std::nullopt);
    EXPECT_EQ(proposal_and_frames, expected);
    rig.run_for(20ms);
    EXPECT_EQ(rig.connection_stats().frames_sent, 1u) << "written, but not yet accepted";

    std::vector<uint8_t> answer;
    for (auto text : c.answer) ASSERT_TRUE(netstack::multistream::encode_message(answer, text));
    ASSERT_TRUE(rig.run(send_bytes(*peer, answer, true)));
    ASSERT_TRUE(rig.run_until([&] { return rig.handler->counters().out_stream_ok + rig.handler->counters().out_stream_err == 2; }));
    rig.drain();
    std::vector<uint8_t> rest;
    EXPECT_EQ(rig.run(read_to_end(*peer, rest)),
              c.sent == 2 ? std::nullopt : std::optional(netstack::StreamError::Reset))
        << "an accepted stream ends once answered, a refused one is reset";
    EXPECT_TRUE(rest.empty());
    EXPECT_EQ(rig.connection_stats().frames_sent, c.sent);
    EXPECT_EQ(rig.connection_stats().frames_dropped, c.dropped);
    EXPECT_EQ(rig.outgoing_counters->written.load(), c.sent);
    EXPECT_EQ(rig.handler->state(), c.state);
  }
}

TEST(DataLinkHandlerTest, AnInboundStreamOpenPastItsTimeLimitIsDroppedAfterDeliveringItsFrames) {
  HandlerRig rig(config_with(false, 300ms));
  rig.start();
  rig.drain();
  auto peer = rig.inbound_stream();
  // The stream is left open on purpose. Its frames must be delivered as they are read, not held
  // until an end that never comes.
  ASSERT_TRUE(rig.run(send_bytes(*peer, wire_of({text_frame(1, "a"), text_frame(2, "b")}), false)));
  std::vector<LinkFrame> delivered;
  ASSERT_TRUE(rig.run_until([&] {
    // The frames may come out over several turns, so each look adds to those collected before.
    for (auto& frame : rig.delivered()) delivered.push_back(frame);
    return delivered.size() == 2;
  }));
  EXPECT_EQ(delivered, (std::vector<LinkFrame>{text_frame(1, "a"), text_frame(2, "b")}));
  // Timeouts have a counter of their own: the stream counts neither as finished nor as running
  // afterwards, even though both its frames were delivered.
  ASSERT_TRUE(rig.run_until([&] { return rig.handler->counters().stream_timeouts == 1; }));
  EXPECT_EQ(rig.handler->counters().in_stream_ok, 0u);
  EXPECT_EQ(rig.handler->running_streams(), 0u);
  std::vector<uint8_t> ignored;
  EXPECT_EQ(rig.run(read_to_end(*peer, ignored)), netstack::StreamError::Reset) << "the dropped stream is reset";
}

// Writes each stream's bytes and ends it.
asio::awaitable<bool> send_all(std::vector<std::unique_ptr<netstack::testing::MemoryStream>>& streams,
                               std::vector<std::vector<uint8_t>> bytes) {
  for (size_t i = 0; i < streams.size(); ++i)
    if (!co_await send_bytes(*streams[i], std::move(bytes[i]), true)) co_return false;
  co_return true;
}

// Reads of several streams of one connection bring more frames than the incoming channel holds, the
// older stream carrying the older frames. Whatever the receiver does, it gets them in the sender's
// order, the newest one last, every frame either taken or counted as missed; one that takes them as
// they come gets every one; one that takes none gets the newest, and the streams still end well within
// their time limit, however many wait.
TEST(DataLinkHandlerTest, ReadersGiveTheirReceiversTimeToTakeABurstInTheConnectionsOrder) {
  constexpr uint32_t FRAMES_PER_STREAM = 50;
  constexpr auto SLOW_RECEIVER_GAP = 500us;  // between two frames it takes; a quarter of the wait for room
  const DataLinkConfig config = config_with(false, 1s);
  enum class Receiver { KeepingUp, Slow, TakingNothing };
  struct Case {
    const char* name;
    uint32_t streams;
    Receiver receiver;
  };
  const std::vector<Case> cases = {
      {"one stream, a receiver keeping up", 1, Receiver::KeepingUp},
      {"two streams, a receiver keeping up", 2, Receiver::KeepingUp},
      {"two streams, a slow receiver", 2, Receiver::Slow},
      {"three streams, a slow receiver", 3, Receiver::Slow},
      {"one stream, a receiver taking nothing", 1, Receiver::TakingNothing},
      {"two streams, a receiver taking nothing", 2, Receiver::TakingNothing},
      {"twenty streams, a receiver taking nothing", 20, Receiver::TakingNothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t frames = c.streams * FRAMES_PER_STREAM;
    HandlerRig rig(config);
    rig.start();
    rig.drain();
    std::vector<std::unique_ptr<netstack::testing::MemoryStream>> peers;
    std::vector<std::vector<uint8_t>> wires;
    for (uint32_t s = 0; s < c.streams; ++s) {
      std::vector<LinkFrame> batch;
      for (uint32_t i = 1; i <= FRAMES_PER_STREAM; ++i) {
        const uint32_t sequence = s * FRAMES_PER_STREAM + i;
        batch.push_back(text_frame(sequence, "frame " + std::to_string(sequence)));
      }
      peers.push_back(rig.inbound_stream());
      wires.push_back(wire_of(batch));
    }
    ASSERT_TRUE(rig.run(send_all(peers, std::move(wires))));
    std::vector<uint32_t> taken;
    uint64_t missed = 0;
    auto take_one = [&] {
      for (;;) {
        auto received = rig.delivered_end().try_recv();
        if (received) {
          taken.push_back(received->sequence);
          return true;
        }
        if (received.error().kind != rt::broadcast::RecvErrorKind::Overflowed) return false;
        missed += received.error().missed;
      }
    };
    auto last_taken = std::chrono::steady_clock::now();
    const auto& counters = rig.handler->counters();
    ASSERT_TRUE(rig.run_until([&] {
      if (c.receiver == Receiver::KeepingUp) {
        while (take_one()) {
        }
      } else if (c.receiver == Receiver::Slow && std::chrono::steady_clock::now() - last_taken >= SLOW_RECEIVER_GAP) {
        take_one();
        last_taken = std::chrono::steady_clock::now();
      }
      return counters.in_stream_ok + counters.in_stream_err + counters.stream_timeouts == c.streams;
    }));
    EXPECT_EQ(counters.in_stream_ok, c.streams) << "timeouts: " << counters.stream_timeouts;
    while (take_one()) {
    }
    EXPECT_EQ(taken.size() + missed, frames);
    const auto disorder = std::ranges::adjacent_find(taken, std::ranges::greater_equal{});
    EXPECT_TRUE(disorder == taken.end()) << "frame " << *disorder << " taken before frame " << *std::next(disorder);
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(taken.back(), frames) << "the newest frame is kept";
    if (c.receiver == Receiver::KeepingUp) {
      EXPECT_EQ(missed, 0u);
    } else if (c.receiver == Receiver::TakingNothing) {
      std::vector<uint32_t> newest;
      for (auto i = frames - static_cast<uint32_t>(config.inbound_capacity) + 1; i <= frames; ++i) newest.push_back(i);
      EXPECT_EQ(taken, newest);
    }
  }
}

TEST(DataLinkHandlerTest, TheFiftyFirstStreamIsRefused) {
  captured_log().clear();
  HandlerRig rig(config_with(false));
  rig.start();
  rig.drain();
  // Holds the peers' ends so that the streams stay open and keep their places in the task set; the
  // 51st then finds all 50 taken.
  std::vector<std::unique_ptr<netstack::testing::MemoryStream>> peers;
  for (int i = 0; i < 50; ++i) peers.push_back(rig.inbound_stream());
  EXPECT_TRUE(rig.reports.size() == 1 && rig.reports[0].kind == ReportKind::StreamAllowed);
  peers.push_back(rig.inbound_stream());
  ASSERT_EQ(rig.reports.size(), 2u);
  ASSERT_EQ(rig.reports[1].kind, ReportKind::Error);
  EXPECT_EQ(rig.reports[1].error->kind(), DataLinkError::Kind::MaxSubstreamsReached);
  // The count in the error is the limit that was reached, not the number of the refused stream.
  EXPECT_EQ(rig.reports[1].error->count(), 50u);
  EXPECT_EQ(rig.reports[1].error->to_string(), "MaxSubstreamsReached(50)");
  EXPECT_EQ(rig.handler->counters().in_stream_err, 1u);
  EXPECT_EQ(captured_log().containing({"WARN", "max inbound stream reached"}).size(), 1u);

  // An outbound stream finds the set just as full: dropped, counted, not reported.
  rig.publish(text_frame(1, "x"));
  // The request is still made with the set full. Room is looked for when the opened stream
  // arrives, and that is where the error is counted.
  ASSERT_TRUE(rig.run_until([&] { return rig.requests == 1; }));
  auto outbound_peer = rig.outbound_stream();
  EXPECT_EQ(rig.handler->counters().out_stream_err, 1u);
  EXPECT_EQ(rig.reports.size(), 2u);
  EXPECT_EQ(captured_log().containing({"WARN", "max outbound stream reached"}).size(), 1u);
}

TEST(DataLinkHandlerTest, ABadInboundStreamCountsOneErrorAfterItsGoodFrames) {
  struct Case {
    const char* name;
    std::vector<uint8_t> tail;
    std::string error;
  };
  // A frame on the wire is a four-byte length and then that many bytes, starting with the kind.
  // The second tail promises 9 bytes and gives 3; the third is complete, its 5 bytes being a
  // header without payload, and fails on kind 3 alone.
  const std::vector<Case> cases = {
      {"ends inside a length prefix", {0, 0}, "Other(inbound stream failed: bytes remaining on stream)"},
      {"ends inside a body", {0, 0, 0, 9, 5, 0, 0}, "Other(inbound stream failed: bytes remaining on stream)"},
      {"unknown kind", {0, 0, 0, 5, 3, 0, 0, 0, 1}, "Other(inbound stream failed: unknown frame header: 3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandlerRig rig(config_with(false));
    rig.start();
    rig.drain();
    auto peer = rig.inbound_stream();
    auto bytes = wire_of({text_frame(1, "good")});
    bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
    ASSERT_TRUE(rig.run(send_bytes(*peer, bytes, true)));
    ASSERT_TRUE(rig.run_until([&] { return rig.handler->counters().in_stream_err == 1; }));
    EXPECT_EQ(rig.handler->counters().in_stream_ok, 0u);
    // The handler's own items_recv takes in a stream's frames only when the stream ends well, so
    // the good frame is missing here. The connection statistics below count on the data path and
    // do include it, with the 4 payload bytes of "good".
    EXPECT_EQ(rig.handler->counters().items_recv, 0u);
    EXPECT_EQ(rig.delivered(), (std::vector<LinkFrame>{text_frame(1, "good")}));
    EXPECT_EQ(rig.connection_stats().frames_received, 1u);
    EXPECT_EQ(rig.connection_stats().bytes_received, 4u);
    ASSERT_EQ(rig.reports.size(), 2u);
    EXPECT_EQ(rig.reports[1].error->to_string(), c.error);
  }
}

TEST(DataLinkHandlerTest, StatisticsLineEveryIntervalThenCountersRestart) {
  // The values follow the field order of HandlerCounters: the fifth is in_stream_ok and the
  // seventh items_recv.
  EXPECT_EQ(stats_line(LinkProtocol::Video, HandlerCounters{0, 0, 0, 0, 31, 0, 300, 0}),
            "stats: protocol: Video, out(stream(ok: 0, err: 0), items(tried: 0, sent: 0)), in(stream(ok: 31, err: 0), "
            "items(recv: 300)), stream timeouts: 0");
  // Eight different numbers, so two fields swapped in the line would show.
  EXPECT_EQ(stats_line(LinkProtocol::Data, HandlerCounters{1, 2, 3, 4, 5, 6, 7, 8}),
            "stats: protocol: Data, out(stream(ok: 1, err: 2), items(tried: 3, sent: 4)), in(stream(ok: 5, err: 6), "
            "items(recv: 7)), stream timeouts: 8");

  captured_log().clear();
  // A short interval in place of STATS_INTERVAL. It must still outlast the stream below, since the
  // test expects no line before the counters are checked.
  HandlerRig rig(config_with(false), 300ms);
  rig.start();
  rig.drain();
  auto peer = rig.inbound_stream();
  ASSERT_TRUE(rig.run(send_bytes(*peer, wire_of({text_frame(1, "a"), text_frame(2, "b"), text_frame(3, "c")}), true)));
  ASSERT_TRUE(rig.run_until([&] { return rig.handler->counters().in_stream_ok == 1; }));
  EXPECT_TRUE(captured_log().containing({"stats: "}).empty()) << "no line before the interval has passed";
  const std::string expected =
      "INFO p2p::data_link::handler_msg_per_stream: stats: protocol: Video, out(stream(ok: 0, err: 0), items(tried: 0, "
      "sent: 0)), in(stream(ok: 1, err: 0), items(recv: 3)), stream timeouts: 0";
  // No more traffic comes to move the handler, so the predicate drains the rig itself until the
  // interval has passed and the line is written.
  ASSERT_TRUE(rig.run_until([&] {
    rig.drain();
    return !captured_log().containing({"stats: "}).empty();
  }));
  EXPECT_EQ(captured_log().containing({expected}).size(), 1u);
  // Writing the line set the counters back to zero, so the next period starts afresh.
  EXPECT_EQ(rig.handler->counters().in_stream_ok, 0u);
  EXPECT_EQ(rig.handler->counters().items_recv, 0u);
}

TEST(DataLinkHandlerTest, OnlyAnAdmittedConnectionDeliversFrames) {
  HandlerRig rig(config_with(true, 400ms));
  rig.start();
  rig.drain();
  // Never admitted within the stream's time limit: not read, dropped as a timeout.
  auto ignored = rig.inbound_stream();
  ASSERT_TRUE(rig.run(send_bytes(*ignored, wire_of({text_frame(1, "intruder")}), true)));
  // The time limit runs while the stream waits unread, so a connection that is never admitted
  // cannot keep it open beyond 400 ms.
  ASSERT_TRUE(rig.run_until([&] { return rig.handler->counters().stream_timeouts == 1; }));
  EXPECT_TRUE(rig.delivered().empty());
  EXPECT_EQ(rig.handler->counters().items_recv, 0u);

  // Waiting when the authentication fails: dropped at once, counted as a stream error.
  auto denied = rig.inbound_stream();
  ASSERT_TRUE(rig.run(send_bytes(*denied, wire_of({text_frame(2, "denied")}), true)));
  rig.command(DenyStream{});
  ASSERT_TRUE(rig.run_until([&] { return rig.handler->counters().in_stream_err == 1; }));
  EXPECT_TRUE(rig.delivered().empty());
  // The first report is WaitingPermissionToStream and the second comes from the denial. The
  // earlier timeout was counted but not reported.
  ASSERT_EQ(rig.reports.size(), 2u);
  EXPECT_EQ(rig.reports[1].error->to_string(), "Other(inbound stream dropped: connection not admitted)");

  // After a denial new streams wait again; admission then delivers them.
  auto waiting = rig.inbound_stream();
  ASSERT_TRUE(rig.run(send_bytes(*waiting, wire_of({text_frame(3, "member")}), true)));
  // Much shorter than the 400 ms limit, so the empty result means that the stream is waiting, not
  // that it was dropped.
  rig.run_for(50ms);
  EXPECT_TRUE(rig.delivered().empty());
  rig.command(AllowStream{});
  ASSERT_TRUE(rig.run_until([&] { return rig.handler->counters().in_stream_ok == 1; }));
  EXPECT_EQ(rig.delivered(), (std::vector<LinkFrame>{text_frame(3, "member")}));
}

TEST(DataLinkHandlerTest, ReceivedPayloadsShareTheReadBuffer) {
  HandlerRig rig(config_with(false));
  rig.start();
  rig.drain();
  // Made before anything is sent, so that the same frames reach both receivers.
  auto second_end = rig.delivered_end().new_receiver();
  auto peer = rig.inbound_stream();
  const std::vector<LinkFrame> sent = {text_frame(1, "first payload"), text_frame(2, "second")};
  // Both frames go out in a single write so that they can land in one read buffer, which the owner
  // comparison below depends on.
  ASSERT_TRUE(rig.run(send_bytes(*peer, wire_of(sent), true)));
  ASSERT_TRUE(rig.run_until([&] { return rig.handler->counters().in_stream_ok == 1; }));
  auto frames = rig.delivered();
  ASSERT_EQ(frames, sent);
  // Both frames sit in one block at their places on the wire: the decoder sliced, nobody copied.
  EXPECT_EQ(frames[0].payload.owner(), frames[1].payload.owner());
  // The second payload starts after the first (13 bytes), the next length prefix (4) and the next
  // frame header (5), which is 22 bytes further on. A copied payload would not sit at that
  // distance.
  EXPECT_EQ(frames[1].payload.data(), frames[0].payload.data() + frames[0].payload.size() + 4 + 5);
  auto other = second_end.try_recv();
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->payload.data(), frames[0].payload.data()) << "each receiver shares the same bytes";
}

}  // namespace
}  // namespace p2p::data_link
