#include "p2p/src/data_link/frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace p2p::data_link {
namespace {

std::vector<uint8_t> encoded(const LinkFrame& frame) {
  rt::BytesMut out;
  auto result = FrameCodec::encode(frame, out);
  EXPECT_TRUE(result.has_value());
  return {out.data(), out.data() + out.size()};
}

rt::Bytes pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  // Neighbouring bytes differ and the sequence 1, 8, 15 and so on repeats only after 256 bytes, so
  // a payload shifted by a few bytes does not compare equal.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  return rt::Bytes::adopt(std::move(bytes));
}

// Feeds `stream` in pieces cut at `cuts` and decodes everything, ending the stream after the last piece.
std::vector<LinkFrame> decode_in_pieces(const std::vector<uint8_t>& stream, const std::vector<size_t>& cuts) {
  FrameCodec codec;
  // The buffer starts small, so it has to grow while frames are partly received.
  rt::BytesMut in(16);
  std::vector<LinkFrame> frames;
  size_t from = 0;
  // Takes a position in the stream, not a length. The cuts must therefore ascend and stay within
  // the stream, or the subtraction wraps around.
  auto feed_until = [&](size_t to) {
    in.append(std::span(stream.data() + from, to - from));
    from = to;
    for (;;) {
      auto decoded = codec.decode(in);
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a good result.
      EXPECT_TRUE(decoded.has_value()) << describe(decoded.error());
      // Leaves on an error as well as on a request for more bytes; otherwise a failing decoder
      // could keep this loop running.
      if (!decoded || !decoded->has_value()) return;
      frames.push_back(**decoded);
    }
  };
  for (size_t cut : cuts) feed_until(cut);
  feed_until(stream.size());
  for (;;) {
    auto last = codec.decode_at_end(in);
    EXPECT_TRUE(last.has_value()) << describe(last.error());
    if (!last || !last->has_value()) break;
    frames.push_back(**last);
  }
  return frames;
}

TEST(FrameCodec, EncodesTheDocumentedLayout) {
  const auto bytes = encoded({FrameKind::VideoFrame, 7, rt::Bytes::copy_from(std::vector<uint8_t>{0x0A, 0x0B, 0x0C})});
  // The prefix says 8: one kind byte, four sequence bytes and three payload bytes.
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0, 0, 0, 8, 5, 0, 0, 0, 7, 0x0A, 0x0B, 0x0C}));
}

TEST(FrameCodec, RoundTripsEveryKindSequenceAndPayloadSize) {
  struct Case {
    const char* name;
    FrameKind kind;
    uint8_t header;
    uint32_t sequence;
    size_t payload_size;
  };
  const Case cases[] = {
      {"data, sequence 0, empty", FrameKind::DataFrame, 1, 0, 0},
      {"aux data, max sequence", FrameKind::AuxDataFrame, 2, 4'294'967'295u, 17},
      {"video meta", FrameKind::VideoMetaFrame, 4, 0x01020304, 300},
      {"video frame 100 KB", FrameKind::VideoFrame, 5, 4'294'967'295u, 100 * 1024},
      {"video frame, sequence 0, empty", FrameKind::VideoFrame, 5, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LinkFrame frame{c.kind, c.sequence, pattern(c.payload_size)};
    const auto bytes = encoded(frame);
    // Nine bytes surround the payload: four of prefix, one of kind and four of sequence.
    ASSERT_EQ(bytes.size(), 9 + c.payload_size);
    EXPECT_EQ(bytes[4], c.header);
    // The first and last sequence bytes are checked apart. For 0x01020304 they are 1 and 4, so a
    // swapped byte order shows here even if encoder and decoder agree with each other.
    EXPECT_EQ(bytes[5], c.sequence >> 24);
    EXPECT_EQ(bytes[8], c.sequence & 0xff);

    FrameCodec codec;
    rt::BytesMut in;
    in.append(bytes);
    auto decoded = codec.decode(in);
    ASSERT_TRUE(decoded.has_value()) << describe(decoded.error());
    ASSERT_TRUE(decoded->has_value());
    EXPECT_EQ(**decoded, frame);
    EXPECT_TRUE(in.empty());
  }
}

TEST(FrameCodec, DecodedPayloadSharesTheReadBufferAndCopiesShareIt) {
  const LinkFrame sent{FrameKind::VideoFrame, 9, pattern(4096)};
  FrameCodec codec;
  rt::BytesMut in;
  in.append(encoded(sent));
  // Must be read before decoding, while it still points at the length prefix; the payload then has
  // to begin 9 bytes further on in the same block.
  const uint8_t* received_at = in.data();

  auto decoded = codec.decode(in);
  ASSERT_TRUE(decoded.has_value() && decoded->has_value());
  const LinkFrame& frame = **decoded;
  EXPECT_EQ(frame.payload.data(), received_at + 9) << "payload was copied out of the read buffer";

  // Only the difference made by one copy is compared, so the test does not depend on how many
  // other holders the block has.
  const long shares = frame.payload.share_count();
  const LinkFrame copy = frame;
  EXPECT_EQ(copy.payload.data(), frame.payload.data());
  EXPECT_EQ(copy.payload.share_count(), shares + 1);
  EXPECT_EQ(copy, sent);
}

TEST(FrameCodec, RefusesShortBodiesAndUnknownHeaders) {
  struct Case {
    std::string name;
    std::vector<uint8_t> body;
    FrameCodecError expected;
    std::string text;
  };
  // Bodies shorter than 5 bytes count as empty, whatever they hold. The body {3, 0} pins the order
  // of the checks: its kind is unknown, yet the length is what gets reported.
  std::vector<Case> cases = {
      {"empty body", {}, FrameCodecError::empty_data(), "received data is empty"},
      {"valid header only", {5}, FrameCodecError::empty_data(), "received data is empty"},
      {"header and 3 sequence bytes", {1, 0, 0, 0}, FrameCodecError::empty_data(), "received data is empty"},
      {"unknown header and short body", {3, 0}, FrameCodecError::empty_data(), "received data is empty"},
      {"header 3", {3, 0, 0, 0, 1}, FrameCodecError::unknown_frame_header(3), "unknown frame header: 3"},
  };
  // 0 and 6 lie just outside the valid kinds, and 128 and 255 would show up as negative numbers in
  // the text if the byte were treated as signed.
  for (int header : {0, 6, 7, 128, 255}) {
    cases.push_back({"header " + std::to_string(header),
                     {static_cast<uint8_t>(header), 0, 0, 0, 1, 0xAA},
                     FrameCodecError::unknown_frame_header(static_cast<uint8_t>(header)),
                     "unknown frame header: " + std::to_string(header)});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameCodec codec;
    rt::BytesMut in;
    const uint32_t n = static_cast<uint32_t>(c.body.size());
    // The two upper prefix bytes can stay zero because the bodies of these cases are only a few
    // bytes long.
    in.append(std::vector<uint8_t>{0, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    in.append(c.body);
    auto decoded = codec.decode(in);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), c.expected);
    EXPECT_EQ(describe(decoded.error()), c.text);
    EXPECT_EQ(decoded.error().source(), nullptr);
  }
}

TEST(FrameCodec, LengthPrefixLimit) {
  FrameCodec accepting;
  rt::BytesMut in;
  // 0x00800000 is 8388608, exactly MAX_FRAME_LENGTH, so the prefix has to be accepted and the
  // decoder has to wait for the body.
  in.append(std::vector<uint8_t>{0x00, 0x80, 0x00, 0x00});
  auto waiting = accepting.decode(in);
  ASSERT_TRUE(waiting.has_value());
  EXPECT_FALSE(waiting->has_value());
  EXPECT_TRUE(accepting.inside_frame());
  std::vector<uint8_t> body(MAX_FRAME_LENGTH, 0x5A);
  // 0x5A is not a frame kind, so the first byte is replaced with a valid one; the others serve as
  // sequence and payload.
  body[0] = 5;
  in.append(body);
  auto decoded = accepting.decode(in);
  ASSERT_TRUE(decoded.has_value() && decoded->has_value());
  EXPECT_EQ((*decoded)->payload.size(), MAX_FRAME_LENGTH - 5);

  // One byte over the limit fails on the prefix alone, before any body byte is there.
  FrameCodec refusing;
  rt::BytesMut over;
  over.append(std::vector<uint8_t>{0x00, 0x80, 0x00, 0x01});
  auto refused = refusing.decode(over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), FrameCodecError::Kind::Io);
  ASSERT_NE(refused.error().source(), nullptr);
  // The text is the same as for a frame too big to encode; only the kind tells received data from
  // the caller's own input.
  EXPECT_EQ(refused.error().source()->kind, IoErrorKind::InvalidData);
  EXPECT_EQ(describe(refused.error()), "frame size too big");
}

TEST(FrameCodec, EncodeLimit) {
  rt::BytesMut out;
  // Five bytes of kind and sequence bring this body to exactly the limit.
  auto largest = FrameCodec::encode({FrameKind::VideoFrame, 1, pattern(MAX_FRAME_LENGTH - 5)}, out);
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(out.size(), 4 + MAX_FRAME_LENGTH);
  // The prefix is 00 80 00 00, so its second byte is the one that is set.
  EXPECT_EQ(out.data()[1], 0x80);

  rt::BytesMut untouched;
  untouched.append(std::vector<uint8_t>{1, 2, 3});
  // One payload byte more makes the body one byte too long. The three bytes already in the buffer
  // must survive the refusal.
  auto too_big = FrameCodec::encode({FrameKind::VideoFrame, 1, pattern(MAX_FRAME_LENGTH - 4)}, untouched);
  ASSERT_FALSE(too_big.has_value());
  ASSERT_NE(too_big.error().source(), nullptr);
  EXPECT_EQ(too_big.error().source()->kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(describe(too_big.error()), "frame size too big");
  EXPECT_EQ(untouched.size(), 3u);
}

TEST(FrameCodec, HeaderThenPayloadIsTheWholeEncoding) {
  struct Case {
    const char* name;
    LinkFrame frame;
  };
  const Case cases[] = {
      {"empty payload", {FrameKind::DataFrame, 0, {}}},
      {"video meta", {FrameKind::VideoMetaFrame, 0x01020304, pattern(300)}},
      {"video frame 1 MB", {FrameKind::VideoFrame, 4'294'967'295u, pattern(1'000'000)}},
      {"largest payload", {FrameKind::VideoFrame, 1, pattern(MAX_FRAME_LENGTH - 5)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::BytesMut out;
    ASSERT_TRUE(FrameCodec::encode_header(c.frame, out).has_value());
    std::vector<uint8_t> apart(out.data(), out.data() + out.size());
    apart.insert(apart.end(), c.frame.payload.begin(), c.frame.payload.end());
    EXPECT_EQ(apart, encoded(c.frame));
  }
  rt::BytesMut untouched;
  auto too_big = FrameCodec::encode_header({FrameKind::VideoFrame, 1, pattern(MAX_FRAME_LENGTH - 4)}, untouched);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(describe(too_big.error()), "frame size too big");
  EXPECT_TRUE(untouched.empty());
}

class FrameStream : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& frame : frames) {
      auto bytes = encoded(frame);
      stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
  }

  // Encoded, these take 15, 9 and 32 bytes, 56 together. The empty payload in the middle puts a
  // body of bare kind and sequence directly before another prefix.
  const std::vector<LinkFrame> frames = {
      {FrameKind::VideoMetaFrame, 0, pattern(6)},
      {FrameKind::VideoFrame, 1, {}},
      {FrameKind::VideoFrame, 2, pattern(23)},
  };
  std::vector<uint8_t> stream;
};

TEST_F(FrameStream, SeveralFramesInOneReadDecodeInOrder) {
  EXPECT_EQ(decode_in_pieces(stream, {}), frames);
}

TEST_F(FrameStream, EverySplitPointGivesTheSameFrames) {
  // Both ends are included: a cut at 0 feeds an empty first piece and a cut at the stream's size
  // an empty last one.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    EXPECT_EQ(decode_in_pieces(stream, {cut}), frames);
  }
  std::vector<size_t> every_byte;
  // Starting at 1 makes each piece exactly one byte, so the decoder stops at every position inside
  // prefixes and bodies.
  for (size_t i = 1; i < stream.size(); ++i) every_byte.push_back(i);
  EXPECT_EQ(decode_in_pieces(stream, every_byte), frames);
}

TEST(FrameCodec, LargeFrameInSmallReads) {
  const LinkFrame frame{FrameKind::VideoFrame, 42, pattern(100 * 1024)};
  const auto bytes = encoded(frame);
  std::vector<size_t> cuts;
  // The 102409 bytes arrive in 86 pieces. The body is longer than the 64 KiB that the decoder
  // first reserves, so one reservation cannot cover it.
  for (size_t at = 1200; at < bytes.size(); at += 1200) cuts.push_back(at);
  const auto decoded = decode_in_pieces(bytes, cuts);
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0], frame);
}

TEST(FrameCodec, ABodyReservesAFewTimesWhatArrivedNeverTheAnnouncedLength) {
  struct Case {
    const char* name;
    size_t payload;
    size_t piece;
  };
  const Case cases[] = {
      {"200 kB in packet-sized pieces", 200'000, 1200},
      {"1 MB in packet-sized pieces", 1'000'000, 1200},
      {"the largest frame in 64 KiB pieces", MAX_FRAME_LENGTH - 5, 64 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LinkFrame frame{FrameKind::VideoFrame, 3, pattern(c.payload)};
    const auto bytes = encoded(frame);
    FrameCodec codec;
    rt::BytesMut in(16);
    in.append(std::span(bytes.data(), 4));
    auto decoded = codec.decode(in);
    ASSERT_TRUE(decoded.has_value() && !decoded->has_value());
    EXPECT_LE(in.reserved(), MIN_BODY_RESERVE) << "after the length prefix alone";
    size_t body = 0;
    for (size_t from = 4; from < bytes.size(); from += c.piece) {
      const size_t size = std::min(c.piece, bytes.size() - from);
      in.append(std::span(bytes.data() + from, size));
      body += size;
      decoded = codec.decode(in);
      ASSERT_TRUE(decoded.has_value()) << describe(decoded.error());
      if (decoded->has_value()) break;
      ASSERT_LE(in.reserved(), std::max(BODY_RESERVE_GROWTH * body, body + MIN_BODY_RESERVE)) << "at " << body;
    }
    ASSERT_TRUE(decoded->has_value());
    EXPECT_EQ(**decoded, frame);
  }
}

TEST_F(FrameStream, EndOfStream) {
  const size_t first_frame = 9 + 6;
  struct Case {
    const char* name;
    size_t received;      // bytes of the stream that arrived before it ended
    size_t frames_before_end;
    bool clean_end;
  };
  // The case right after a length prefix is the subtle one: decode has taken the prefix off, the
  // buffer is empty, and only the remembered length shows that a frame was begun. The last case
  // stops at byte 31, with two whole frames, a prefix and 3 body bytes received.
  const Case cases[] = {
      {"nothing received", 0, 0, true},
      {"after a whole frame", first_frame, 1, true},
      {"after all frames", stream.size(), 3, true},
      {"inside the first length prefix", 2, 0, false},
      {"right after a length prefix", first_frame + 4, 1, false},
      {"inside a body", first_frame + 9 + 4 + 3, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameCodec codec;
    rt::BytesMut in;
    in.append(std::span(stream.data(), c.received));
    size_t got = 0;
    // Part of the input goes through decode first, as a reader does before the stream ends.
    for (;;) {
      auto decoded = codec.decode(in);
      ASSERT_TRUE(decoded.has_value());
      if (!decoded->has_value()) break;
      EXPECT_EQ(**decoded, frames[got]);
      ++got;
    }
    // The loop above has taken every whole frame, so what is left for decode_at_end is the verdict
    // on the remaining bytes.
    for (;;) {
      auto last = codec.decode_at_end(in);
      if (!last.has_value()) {
        EXPECT_FALSE(c.clean_end) << describe(last.error());
        EXPECT_EQ(last.error().kind(), FrameCodecError::Kind::Io);
        ASSERT_NE(last.error().source(), nullptr);
        EXPECT_EQ(last.error().source()->kind, IoErrorKind::UnexpectedEof);
        EXPECT_EQ(describe(last.error()), "bytes remaining on stream");
        break;
      }
      if (!last->has_value()) {
        EXPECT_TRUE(c.clean_end);
        break;
      }
      EXPECT_EQ(**last, frames[got]);
      ++got;
    }
    EXPECT_EQ(got, c.frames_before_end);
  }
}

// Here decode is never called first, so decode_at_end has to read prefixes and bodies by itself.
TEST_F(FrameStream, DecodeAtEndReturnsEveryBufferedFrame) {
  FrameCodec codec;
  rt::BytesMut in;
  in.append(stream);
  std::vector<LinkFrame> got;
  for (;;) {
    auto last = codec.decode_at_end(in);
    ASSERT_TRUE(last.has_value());
    if (!last->has_value()) break;
    got.push_back(**last);
  }
  EXPECT_EQ(got, frames);
}

}  // namespace
}  // namespace p2p::data_link
