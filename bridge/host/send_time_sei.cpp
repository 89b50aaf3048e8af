#include "send_time_sei.h"

#include <algorithm>

#include "runtime/gst/gst_ref.h"

namespace tamsel_host {
namespace {

constexpr uint8_t NAL_TYPE_MASK = 0x1F;
constexpr uint8_t NAL_SEI = 6;
constexpr uint8_t NAL_SLICE_FIRST = 1;  // non-IDR slice
constexpr uint8_t NAL_SLICE_LAST = 5;   // IDR slice
constexpr uint64_t SEI_USER_DATA_UNREGISTERED = 5;
constexpr size_t STAMP_PAYLOAD_SIZE = SEND_TIME_UUID.size() + 8 + 4;
constexpr uint8_t RBSP_STOP_BIT = 0x80;
constexpr uint8_t EMULATION_PREVENTION = 0x03;

// The NAL unit whose length prefix starts at `offset`; nothing when the prefix or the unit runs past
// the end of the access unit.
std::optional<std::span<const uint8_t>> nal_at(std::span<const uint8_t> access_unit, size_t length_size,
                                               size_t offset) {
  if (access_unit.size() - offset < length_size) return std::nullopt;
  size_t length = 0;
  for (size_t i = 0; i < length_size; ++i) length = length << 8 | access_unit[offset + i];
  if (access_unit.size() - offset - length_size < length) return std::nullopt;
  return access_unit.subspan(offset + length_size, length);
}

bool valid_length_size(size_t length_size) { return length_size >= 1 && length_size <= 4; }

// Walks the NAL units of `access_unit` until `found(nal)` is true: the offset of that unit's length
// prefix, the end when none is, nothing when the length size is invalid or a length runs past the end.
template <typename Found>
std::optional<size_t> find_nal(std::span<const uint8_t> access_unit, size_t length_size, Found found) {
  if (!valid_length_size(length_size)) return std::nullopt;
  size_t offset = 0;
  while (offset < access_unit.size()) {
    const std::optional<std::span<const uint8_t>> nal = nal_at(access_unit, length_size, offset);
    if (!nal) return std::nullopt;
    if (found(*nal)) return offset;
    offset += length_size + nal->size();
  }
  return access_unit.size();
}

uint8_t nal_type(std::span<const uint8_t> nal) { return nal.empty() ? 0 : nal[0] & NAL_TYPE_MASK; }

// The bytes of a NAL unit's payload with the emulation-prevention bytes (0x03 after two zero bytes)
// taken out, one at a time.
class RbspReader {
 public:
  explicit RbspReader(std::span<const uint8_t> escaped) : escaped_(escaped) {}

  std::optional<uint8_t> next() {
    skip_emulation_prevention();
    if (at_ == escaped_.size()) return std::nullopt;
    const uint8_t byte = escaped_[at_++];
    zeros_ = byte == 0 ? zeros_ + 1 : 0;
    return byte;
  }

  // True while something other than the stop bit and the zero bytes after it is left.
  bool more_data() {
    skip_emulation_prevention();
    if (at_ == escaped_.size()) return false;
    if (escaped_[at_] != RBSP_STOP_BIT) return true;
    return std::any_of(escaped_.begin() + static_cast<std::ptrdiff_t>(at_) + 1, escaped_.end(),
                       [](uint8_t byte) { return byte != 0; });
  }

 private:
  void skip_emulation_prevention() {
    if (zeros_ >= 2 && at_ < escaped_.size() && escaped_[at_] == EMULATION_PREVENTION) {
      ++at_;
      zeros_ = 0;
    }
  }

  std::span<const uint8_t> escaped_;
  size_t at_ = 0;
  int zeros_ = 0;
};

// An SEI message's type or size: 0xFF bytes that each add 255, then the last byte.
std::optional<uint64_t> read_sei_number(RbspReader& reader) {
  uint64_t value = 0;
  while (const std::optional<uint8_t> byte = reader.next()) {
    value += *byte;
    if (*byte != 0xFF) return value;
  }
  return std::nullopt;
}

bool skip(RbspReader& reader, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    if (!reader.next()) return false;
  }
  return true;
}

SendTime decode_stamp(std::span<const uint8_t, STAMP_PAYLOAD_SIZE> payload) {
  uint64_t sent = 0;
  uint32_t sequence = 0;
  for (size_t i = 0; i < 8; ++i) sent = sent << 8 | payload[SEND_TIME_UUID.size() + i];
  for (size_t i = 0; i < 4; ++i) sequence = sequence << 8 | payload[SEND_TIME_UUID.size() + 8 + i];
  return SendTime{static_cast<int64_t>(sent), sequence};
}

// The send time among the messages of one SEI NAL unit; nothing when a message runs past its end.
std::optional<SendTime> read_sei_nal(std::span<const uint8_t> nal) {
  RbspReader reader(nal.subspan(1));
  while (reader.more_data()) {
    const std::optional<uint64_t> type = read_sei_number(reader);
    const std::optional<uint64_t> size = type ? read_sei_number(reader) : std::nullopt;
    if (!size) return std::nullopt;
    uint64_t left = *size;
    if (*type == SEI_USER_DATA_UNREGISTERED && *size >= STAMP_PAYLOAD_SIZE) {
      std::array<uint8_t, STAMP_PAYLOAD_SIZE> payload{};
      for (uint8_t& byte : payload) {
        const std::optional<uint8_t> read = reader.next();
        if (!read) return std::nullopt;
        byte = *read;
      }
      if (std::equal(SEND_TIME_UUID.begin(), SEND_TIME_UUID.end(), payload.begin())) return decode_stamp(payload);
      left -= STAMP_PAYLOAD_SIZE;
    }
    if (!skip(reader, left)) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::vector<uint8_t> send_time_nal(SendTime stamp) {
  std::vector<uint8_t> body = {static_cast<uint8_t>(SEI_USER_DATA_UNREGISTERED), STAMP_PAYLOAD_SIZE};
  body.insert(body.end(), SEND_TIME_UUID.begin(), SEND_TIME_UUID.end());
  const auto sent = static_cast<uint64_t>(stamp.sent_ns);
  for (int shift = 56; shift >= 0; shift -= 8) body.push_back(static_cast<uint8_t>(sent >> shift));
  for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<uint8_t>(stamp.sequence >> shift));
  body.push_back(RBSP_STOP_BIT);

  // Zero bytes in the time could otherwise form a start code inside the unit.
  std::vector<uint8_t> nal = {NAL_SEI};
  int zeros = 0;
  for (const uint8_t byte : body) {
    if (zeros >= 2 && byte <= EMULATION_PREVENTION) {
      nal.push_back(EMULATION_PREVENTION);
      zeros = 0;
    }
    nal.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return nal;
}

std::optional<SendTime> read_send_time(std::span<const uint8_t> access_unit, size_t length_size) {
  std::optional<SendTime> stamp;
  find_nal(access_unit, length_size, [&](std::span<const uint8_t> nal) {
    if (nal_type(nal) == NAL_SEI) stamp = read_sei_nal(nal);
    return stamp.has_value();
  });
  return stamp;
}

std::optional<size_t> first_slice_offset(std::span<const uint8_t> access_unit, size_t length_size) {
  return find_nal(access_unit, length_size, [](std::span<const uint8_t> nal) {
    const uint8_t type = nal_type(nal);
    return type >= NAL_SLICE_FIRST && type <= NAL_SLICE_LAST;
  });
}

std::optional<size_t> nal_length_size(GstPad* pad) {
  const rt::gst::MiniObjectRef<GstCaps> caps = rt::gst::MiniObjectRef<GstCaps>::adopt(gst_pad_get_current_caps(pad));
  if (!caps || gst_caps_get_size(caps.get()) == 0) return std::nullopt;
  const GValue* value = gst_structure_get_value(gst_caps_get_structure(caps.get(), 0), "codec_data");
  if (value == nullptr || !GST_VALUE_HOLDS_BUFFER(value)) return std::nullopt;
  GstBuffer* codec_data = gst_value_get_buffer(value);
  GstMapInfo map;
  if (!gst_buffer_map(codec_data, &map, GST_MAP_READ)) return std::nullopt;
  // An AVC decoder configuration record: version 1, and lengthSizeMinusOne in the fifth byte.
  std::optional<size_t> size;
  if (map.size >= 5 && map.data[0] == 1) size = (map.data[4] & 0x03) + 1;
  gst_buffer_unmap(codec_data, &map);
  return size;
}

}  // namespace tamsel_host
