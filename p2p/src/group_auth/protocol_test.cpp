/*
 * Checks the frame reader and writer on plain byte vectors, without streams or a network.
 * frame_of() builds the input independently of encode_frame(), so the two can be compared, and
 * read_in_pieces() plays the part of a stream that delivers its bytes in chunks and then ends. The
 * reader cases run with several chunk sizes and must give the same result and the same consumed
 * count for each.
 */
#include "p2p/src/group_auth/protocol.h"

#include <gtest/gtest.h>

namespace p2p::group_auth {
namespace {

std::vector<uint8_t> bytes(std::initializer_list<uint8_t> list) { return list; }

// `length` is independent of the payload's real size, so a frame can promise more or fewer bytes
// than follow.
std::vector<uint8_t> frame_of(uint32_t length, std::string_view payload) {
  std::vector<uint8_t> out;
  out.reserve(FRAME_PREFIX_LENGTH + payload.size());
  for (int shift : {24, 16, 8, 0}) out.push_back(uint8_t(length >> shift));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Feeds `stream` in pieces of `piece` bytes (0: all at once), then ends the stream unless the frame
// was decided before. Returns the reader and how many bytes it took.
std::pair<FrameReader, size_t> read_in_pieces(const std::vector<uint8_t>& stream, size_t piece) {
  FrameReader reader;
  size_t taken = 0;
  size_t offset = 0;
  const size_t step = piece == 0 ? std::max<size_t>(stream.size(), 1) : piece;
  while (offset < stream.size() && !reader.done()) {
    const size_t n = std::min(step, stream.size() - offset);
    // `offset` counts the bytes offered and `taken` those accepted. For "hi!!!" with length 2 in
    // pieces of 5, the first call takes 5 and the second takes 1 of the 4 offered, 6 in all.
    taken += reader.feed(std::span(stream).subspan(offset, n));
    offset += n;
  }
  // Has no effect if the frame was already decided, so it can be called unconditionally.
  reader.finish();
  return {std::move(reader), taken};
}

TEST(GroupAuthFrame, ReaderTakesExactlyOneFrameFromAnySplit) {
  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    rt::Expected<std::string, FrameError> expected;
    size_t taken;  // bytes the reader consumes
  };
  // A refused length costs just the 4 prefix bytes, whatever follows. A stream that ends inside
  // the prefix reports length 0, because the length is decoded only once all four bytes are there.
  const std::vector<Case> cases = {
      {"exact frame", frame_of(5, "hello"), std::string("hello"), 9},
      {"bytes after the frame stay unread", frame_of(2, "hi!!!"), std::string("hi"), 6},
      {"one-byte payload", frame_of(1, "x"), std::string("x"), 5},
      {"empty stream", {}, rt::unexpected(FrameError{FrameError::Kind::Empty, 0}), 0},
      {"zero length", frame_of(0, "ignored"), rt::unexpected(FrameError{FrameError::Kind::Empty, 0}), 4},
      {"length at the maximum, stream ends early", frame_of(MAX_FRAME_LENGTH, "abc"),
       rt::unexpected(FrameError{FrameError::Kind::Truncated, MAX_FRAME_LENGTH}), 7},
      {"length over the maximum", frame_of(MAX_FRAME_LENGTH + 1, "abc"),
       rt::unexpected(FrameError{FrameError::Kind::TooLong, MAX_FRAME_LENGTH + 1}), 4},
      {"length 9,000,000", frame_of(9'000'000, ""), rt::unexpected(FrameError{FrameError::Kind::TooLong, 9'000'000}),
       4},
      {"ends inside the prefix", bytes({0, 0, 1}), rt::unexpected(FrameError{FrameError::Kind::Truncated, 0}), 3},
      {"ends inside the payload", frame_of(4, "ab"), rt::unexpected(FrameError{FrameError::Kind::Truncated, 4}), 6},
  };
  for (const auto& c : cases) {
    // Pieces of 1 and 3 split the prefix, pieces of 5 join it to the first payload byte, and 0
    // delivers everything at once.
    for (size_t piece : {size_t(0), size_t(1), size_t(3), size_t(5)}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      auto [reader, taken] = read_in_pieces(c.stream, piece);
      ASSERT_TRUE(reader.done());
      EXPECT_EQ(taken, c.taken);
      const auto& result = reader.result();
      ASSERT_EQ(result.has_value(), c.expected.has_value());
      if (c.expected) {
        EXPECT_EQ(std::string(result->begin(), result->end()), *c.expected);
      } else {
        EXPECT_EQ(result.error(), c.expected.error());
      }
    }
  }
}

TEST(GroupAuthFrame, ReaderDecidesWithoutWaitingForTheEndOfTheStream) {
  FrameReader whole;
  // The temporary vector is gone after this statement; the reader has copied what it needs.
  whole.feed(frame_of(3, "abc"));
  EXPECT_TRUE(whole.done());

  FrameReader partial;
  partial.feed(frame_of(3, "ab"));
  EXPECT_FALSE(partial.done());
  // One payload byte is missing, so 'c' is taken and 'd' is left.
  EXPECT_EQ(partial.feed(bytes({'c', 'd'})), 1u);
  ASSERT_TRUE(partial.done() && partial.result().has_value());
  EXPECT_EQ(partial.feed(bytes({'e'})), 0u);
}

TEST(GroupAuthFrame, WriterPrefixesTheBigEndianLengthAndRefusesOversizedPayloads) {
  // 300 is 00 00 01 2C; two differing non-zero bytes would expose a wrong byte order.
  const std::string payload(300, 'a');
  auto frame = encode_frame({reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(std::vector<uint8_t>(frame->begin(), frame->end()), frame_of(300, payload));

  // The writer accepts an empty payload, although the reader reports a zero length as Empty.
  auto empty = encode_frame({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(std::vector<uint8_t>(empty->begin(), empty->end()), bytes({0, 0, 0, 0}));

  // The limit is inclusive: 16384 bytes pass and 16385 are refused.
  const std::vector<uint8_t> at_max(MAX_FRAME_LENGTH, 0x20);
  EXPECT_TRUE(encode_frame(at_max).has_value());
  const std::vector<uint8_t> over(MAX_FRAME_LENGTH + 1, 0x20);
  auto refused = encode_frame(over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, FrameError::Kind::TooLong);
}

// These texts end up inside the handler's failure messages, where the handler tests search for
// them.
TEST(GroupAuthFrame, ErrorTexts) {
  EXPECT_EQ((FrameError{FrameError::Kind::Empty, 0}.to_string()), "empty frame");
  EXPECT_EQ((FrameError{FrameError::Kind::TooLong, 9'000'000}.to_string()),
            "frame length 9000000 exceeds the maximum of 16384");
  EXPECT_EQ((FrameError{FrameError::Kind::Truncated, 4}.to_string()), "bytes remaining on stream");
}

}  // namespace
}  // namespace p2p::group_auth
