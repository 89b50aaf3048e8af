#include "netstack/quic/stream_state.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include <asio/io_context.hpp>

namespace netstack::quic {
namespace {

// One step on a stream, as the connection takes it.
struct Step {
  enum Kind { Write, CloseWrite, Packetise, Acknowledge, DropUnsent, StopSending, Receive, DropReceived } kind;
  uint64_t amount = 0;  // bytes written, packetised or received, or the acknowledged offset
};

TEST(StreamStateTest, Transitions) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    size_t vector_capacity;  // vectors the next packet may use
    // The state after the steps.
    size_t unsent_bytes;
    size_t unsent_pieces;
    size_t unsent_offset;
    size_t inflight_pieces;
    uint64_t inflight_start;
    bool has_send_work;
    bool fin_sent;
    SendOffer next_offer;
    size_t received_dropped = 0;  // the sum of what the DropReceived steps reported
  };
  const Case cases[] = {
      {"fresh stream has nothing to send", {}, 16, 0, 0, 0, 0, 0, false, false, {0, 0, false}},
      {"written pieces are offered in order",
       {{Step::Write, 10}, {Step::Write, 20}}, 16, 30, 2, 0, 0, 0, true, false, {2, 30, false}},
      {"a partly packetised piece is offered from where the packet stopped",
       {{Step::Write, 10}, {Step::Write, 20}, {Step::Packetise, 15}}, 16, 15, 1, 5, 1, 0, true, false,
       {1, 15, false}},
      {"a piece fully packetised moves to inflight",
       {{Step::Write, 10}, {Step::Write, 20}, {Step::Packetise, 30}}, 16, 0, 0, 0, 2, 0, false, false,
       {0, 0, false}},
      {"the offer is cut at the vector capacity, and the end of stream waits for the rest",
       {{Step::Write, 1}, {Step::Write, 2}, {Step::Write, 3}, {Step::CloseWrite}}, 2, 6, 3, 0, 0, 0, true, false,
       {2, 3, false}},
      {"the end of stream rides with the last bytes",
       {{Step::Write, 10}, {Step::CloseWrite}}, 16, 10, 1, 0, 0, 0, true, false, {1, 10, true}},
      {"a packet that takes only part of the offer leaves the end of stream unsent",
       {{Step::Write, 10}, {Step::CloseWrite}, {Step::Packetise, 4}}, 16, 6, 1, 4, 0, 0, true, false,
       {1, 6, true}},
      {"the end of stream is sent with the last bytes",
       {{Step::Write, 10}, {Step::CloseWrite}, {Step::Packetise, 10}}, 16, 0, 0, 0, 1, 0, false, true,
       {0, 0, true}},
      {"an end of stream without data is work of its own",
       {{Step::CloseWrite}}, 16, 0, 0, 0, 0, 0, true, false, {0, 0, true}},
      {"an acknowledgement releases only whole pieces below it",
       {{Step::Write, 10}, {Step::Write, 20}, {Step::Packetise, 30}, {Step::Acknowledge, 15}}, 16, 0, 0, 0, 1, 10,
       false, false, {0, 0, false}},
      {"acknowledging everything empties inflight",
       {{Step::Write, 10}, {Step::Write, 20}, {Step::Packetise, 30}, {Step::Acknowledge, 30}}, 16, 0, 0, 0, 0, 30,
       false, false, {0, 0, false}},
      {"dropping the unsent bytes keeps what is inflight",
       {{Step::Write, 10}, {Step::Write, 20}, {Step::Packetise, 15}, {Step::DropUnsent}}, 16, 0, 0, 0, 1, 0, false,
       false, {0, 0, false}},
      // The peer's STOP_SENDING: ngtcp2 refuses further writes, so a pending end of stream must not keep
      // the stream in the send queue (it was picked again forever).
      {"a peer's stop-sending ends the send work, the pending end of stream included",
       {{Step::Write, 10}, {Step::CloseWrite}, {Step::StopSending}, {Step::DropUnsent}}, 16, 0, 0, 0, 0, 0, false,
       false, {0, 0, true}},
      {"dropping received data reports its bytes once",
       {{Step::Receive, 7}, {Step::Receive, 5}, {Step::DropReceived}, {Step::DropReceived}}, 16, 0, 0, 0, 0, 0, false,
       false, {0, 0, false}, 12},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamState stream(0, io.get_executor());
    std::array<ngtcp2_vec, 16> vectors{};
    size_t dropped = 0;
    for (const auto& step : c.steps) {
      switch (step.kind) {
        case Step::Write:
          stream.append(rt::Bytes::adopt(std::vector<uint8_t>(step.amount, 0x5a)));
          break;
        case Step::CloseWrite:
          stream.fin_requested = true;
          break;
        case Step::Packetise:
          stream.packetised(step.amount, stream.offer(vectors));
          break;
        case Step::Acknowledge:
          stream.acknowledged(step.amount);
          break;
        case Step::DropUnsent:
          stream.drop_unsent();
          break;
        case Step::StopSending:
          stream.write_aborted = true;
          break;
        case Step::Receive:
          stream.receive(std::vector<uint8_t>(step.amount, 0xa5));
          break;
        case Step::DropReceived:
          dropped += stream.drop_received();
          break;
      }
    }
    EXPECT_EQ(stream.unsent_bytes, c.unsent_bytes);
    EXPECT_EQ(stream.unsent.size(), c.unsent_pieces);
    EXPECT_EQ(stream.unsent_offset, c.unsent_offset);
    EXPECT_EQ(stream.inflight.size(), c.inflight_pieces);
    EXPECT_EQ(stream.inflight_start, c.inflight_start);
    EXPECT_EQ(stream.has_send_work(), c.has_send_work);
    EXPECT_EQ(stream.fin_sent, c.fin_sent);
    const SendOffer offer = stream.offer(std::span(vectors).first(c.vector_capacity));
    EXPECT_EQ(offer.vectors, c.next_offer.vectors);
    EXPECT_EQ(offer.bytes, c.next_offer.bytes);
    EXPECT_EQ(offer.fin, c.next_offer.fin);
    size_t covered = 0;
    for (size_t i = 0; i < offer.vectors; ++i) covered += vectors[i].len;
    EXPECT_EQ(covered, offer.bytes);
    EXPECT_EQ(dropped, c.received_dropped);
    EXPECT_EQ(stream.held, 0u);
  }
}

// What unread data holds follows its bytes, not the number or size of the pieces it came in, and the
// reader gets every byte back in order.
TEST(StreamStateTest, ReceivedDataHoldsAboutItsOwnBytes) {
  struct Case {
    const char* name;
    size_t piece;      // bytes of each arriving piece
    size_t pieces;
    size_t read_every; // the reader takes what waits after this many pieces (0: only at the end)
  };
  const Case cases[] = {
      {"one-byte pieces nobody reads", 1, 20'000, 0},
      {"packet-sized pieces nobody reads", 1'400, 3'000, 0},
      {"one piece larger than a block", 300'000, 1, 0},
      {"packet-sized pieces read as they come", 1'400, 3'000, 1},
      {"one-byte pieces read now and then", 1, 20'000, 97},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamState stream(0, io.get_executor());
    std::vector<uint8_t> sent;
    std::vector<uint8_t> read;
    size_t unread = 0;
    size_t worst_excess = 0;  // held beyond twice the unread bytes, at its largest
    auto take_all = [&] {
      while (stream.has_received()) {
        const rt::Bytes piece = stream.take_received();
        read.insert(read.end(), piece.begin(), piece.end());
        unread -= piece.size();
      }
    };
    for (size_t i = 0; i < c.pieces; ++i) {
      std::vector<uint8_t> piece(c.piece);
      for (auto& byte : piece) byte = static_cast<uint8_t>(sent.size() + (&byte - piece.data()));
      sent.insert(sent.end(), piece.begin(), piece.end());
      stream.receive(piece);
      unread += piece.size();
      worst_excess = std::max(worst_excess, stream.held > 2 * unread ? stream.held - 2 * unread : 0);
      if (c.read_every > 0 && (i + 1) % c.read_every == 0) take_all();
    }
    EXPECT_LE(worst_excess, MAX_RECEIVE_BLOCK);
    // Blocks double while data waits, so a long wait leaves few pieces to hand over.
    if (c.read_every == 0) EXPECT_LE(stream.received.size(), 16 + unread / MAX_RECEIVE_BLOCK);
    take_all();
    EXPECT_EQ(stream.held, 0u);
    EXPECT_TRUE(read == sent);
  }
}

}  // namespace
}  // namespace netstack::quic
