#include "send_time_sei.h"

#include <gtest/gtest.h>

#include "runtime/gst/gst_ref.h"

#include <optional>
#include <string>
#include <vector>

namespace tamsel_host {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes DELIMITER = {0x09, 0xF0};
const Bytes SPS = {0x67, 0x42, 0xC0, 0x1E, 0xD9};
const Bytes PPS = {0x68, 0xCE, 0x3C, 0x80};
const Bytes IDR_SLICE = {0x65, 0x88, 0x84, 0x00, 0x33};
const Bytes SLICE = {0x41, 0x9A, 0x02};

// A time whose bytes hold two runs of zeros that would read as start codes without escaping.
constexpr SendTime ZEROS_STAMP{0x0000000100000002, 0x00000003};
constexpr SendTime PLAIN_STAMP{0x1122334455667788, 7};

Bytes prefixed(const Bytes& nal, size_t length_size, size_t claimed_length) {
  Bytes out;
  for (size_t i = 0; i < length_size; ++i) out.push_back(static_cast<uint8_t>(claimed_length >> (8 * (length_size - 1 - i))));
  out.insert(out.end(), nal.begin(), nal.end());
  return out;
}

Bytes access_unit(const std::vector<Bytes>& nals, size_t length_size) {
  Bytes out;
  for (const Bytes& nal : nals) {
    const Bytes part = prefixed(nal, length_size, nal.size());
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

Bytes cut(Bytes bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

// The stamp's NAL unit with a recovery point message (type 6, one byte) in front of the stamp's message.
Bytes after_recovery_point(const Bytes& stamp_nal) {
  Bytes out = {stamp_nal[0], 0x06, 0x01, 0x84};
  out.insert(out.end(), stamp_nal.begin() + 1, stamp_nal.end());
  return out;
}

TEST(SendTimeSei, StampIsEscapedSoNoStartCodeFormsInside) {
  for (const SendTime stamp : {PLAIN_STAMP, ZEROS_STAMP, SendTime{0, 0}}) {
    SCOPED_TRACE(stamp.sent_ns);
    const Bytes nal = send_time_nal(stamp);
    for (size_t i = 0; i + 2 < nal.size(); ++i) {
      EXPECT_FALSE(nal[i] == 0 && nal[i + 1] == 0 && nal[i + 2] <= 2) << "start code or zero run at " << i;
    }
    EXPECT_EQ(nal[0] & 0x1F, 6);
    EXPECT_EQ(nal.back(), 0x80);
  }
}

TEST(SendTimeSei, ReadsTheStampOfAnAccessUnit) {
  const Bytes plain = send_time_nal(PLAIN_STAMP);
  const Bytes zeros = send_time_nal(ZEROS_STAMP);
  Bytes other_uuid = plain;
  other_uuid[3] ^= 0x01;  // after the header, payload type and size
  // A user-data message of the stamp's UUID but 20 bytes long, too short for a time and a sequence
  // number, then a message of 8 bytes that a reader past its size would take for the rest of a stamp.
  Bytes short_message = {0x06, 0x05, 20};
  short_message.insert(short_message.end(), SEND_TIME_UUID.begin(), SEND_TIME_UUID.end());
  short_message.insert(short_message.end(), {0x11, 0x22, 0x33, 0x44, 0x06, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0x80});
  // The escaped time cut right after its first emulation-prevention byte.
  size_t first_escape = 0;
  for (size_t i = 2; i < zeros.size(); ++i) {
    if (zeros[i] == 0x03 && zeros[i - 1] == 0 && zeros[i - 2] == 0) {
      first_escape = i;
      break;
    }
  }
  ASSERT_NE(first_escape, 0u) << "the zeros stamp has no emulation-prevention byte";

  struct Case {
    std::string name;
    Bytes access_unit;
    size_t length_size;
    std::optional<SendTime> expected;
  };
  const std::vector<Case> cases = {
      {"key frame, stamp before the slice", access_unit({DELIMITER, SPS, PPS, plain, IDR_SLICE}, 4), 4, PLAIN_STAMP},
      {"stamp after the slice", access_unit({DELIMITER, SLICE, plain}, 4), 4, PLAIN_STAMP},
      {"emulation-prevented time", access_unit({DELIMITER, zeros, SLICE}, 4), 4, ZEROS_STAMP},
      {"two-byte lengths", access_unit({DELIMITER, zeros, SLICE}, 2), 2, ZEROS_STAMP},
      {"one-byte lengths", access_unit({plain, SLICE}, 1), 1, PLAIN_STAMP},
      {"another message first in the same unit", access_unit({after_recovery_point(plain), SLICE}, 4), 4, PLAIN_STAMP},
      {"the first of two stamps", access_unit({plain, zeros, SLICE}, 4), 4, PLAIN_STAMP},
      {"another encoder's user data only", access_unit({other_uuid, SLICE}, 4), 4, std::nullopt},
      {"another encoder's user data, then the stamp", access_unit({other_uuid, zeros, SLICE}, 4), 4, ZEROS_STAMP},
      {"no SEI", access_unit({DELIMITER, SPS, PPS, IDR_SLICE}, 4), 4, std::nullopt},
      {"empty access unit", {}, 4, std::nullopt},
      {"message too short for a stamp", access_unit({short_message, SLICE}, 4), 4, std::nullopt},
      {"unit cut inside the time", access_unit({cut(plain, plain.size() - 6), SLICE}, 4), 4, std::nullopt},
      {"escaped time cut after the emulation-prevention byte", access_unit({cut(zeros, first_escape + 1)}, 4), 4,
       std::nullopt},
      {"unit length past the end", prefixed(plain, 4, plain.size() + 1), 4, std::nullopt},
      {"a slice's length past the end before the stamp",
       [&] {
         Bytes unit = prefixed(SLICE, 4, 1000);
         const Bytes rest = access_unit({plain}, 4);
         unit.insert(unit.end(), rest.begin(), rest.end());
         return unit;
       }(),
       4, std::nullopt},
      {"length prefix cut", cut(access_unit({plain}, 4), 3), 4, std::nullopt},
      {"length size out of range", access_unit({plain}, 4), 5, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_send_time(c.access_unit, c.length_size), c.expected);
  }
}

TEST(SendTimeSei, FirstSliceOffsetIsAfterTheDelimiterAndParameterSets) {
  struct Case {
    std::string name;
    Bytes access_unit;
    std::optional<size_t> expected;
  };
  const std::vector<Case> cases = {
      {"key frame", access_unit({DELIMITER, SPS, PPS, IDR_SLICE}, 4), 4 * 3 + DELIMITER.size() + SPS.size() + PPS.size()},
      {"delta frame", access_unit({DELIMITER, SLICE, SLICE}, 4), 4 + DELIMITER.size()},
      {"slice first", access_unit({SLICE}, 4), 0},
      {"no slice", access_unit({DELIMITER, SPS}, 4), 4 * 2 + DELIMITER.size() + SPS.size()},
      {"length past the end", prefixed(DELIMITER, 4, 100), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_slice_offset(c.access_unit, 4), c.expected);
  }
}

TEST(SendTimeSei, NalLengthSizeComesFromTheCodecData) {
  gst_init(nullptr, nullptr);
  struct Case {
    std::string name;
    Bytes codec_data;  // empty: caps without codec data
    std::optional<size_t> expected;
  };
  const std::vector<Case> cases = {
      {"four-byte lengths", {0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xE1}, 4},
      {"two-byte lengths", {0x01, 0x42, 0xC0, 0x1E, 0xFD, 0xE1}, 2},
      {"not a decoder configuration record", {0x00, 0x42, 0xC0, 0x1E, 0xFF}, std::nullopt},
      {"record cut short", {0x01, 0x42, 0xC0}, std::nullopt},
      {"no codec data", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pad = rt::gst::ObjectRef<GstPad>::adopt_floating(gst_pad_new("sink", GST_PAD_SINK));
    gst_pad_set_active(pad.get(), TRUE);
    const auto caps = rt::gst::MiniObjectRef<GstCaps>::adopt(
        gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "avc", nullptr));
    if (!c.codec_data.empty()) {
      const auto data =
          rt::gst::MiniObjectRef<GstBuffer>::adopt(gst_buffer_new_memdup(c.codec_data.data(), c.codec_data.size()));
      gst_caps_set_simple(caps.get(), "codec_data", GST_TYPE_BUFFER, data.get(), nullptr);
    }
    for (GstEvent* event : {gst_event_new_stream_start("test"), gst_event_new_caps(caps.get())}) {
      const auto owned = rt::gst::MiniObjectRef<GstEvent>::adopt(event);
      gst_pad_store_sticky_event(pad.get(), owned.get());
    }
    EXPECT_EQ(nal_length_size(pad.get()), c.expected);
  }
}

}  // namespace
}  // namespace tamsel_host
