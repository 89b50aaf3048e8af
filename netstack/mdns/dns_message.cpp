/*
 * Converts DNS messages between wire bytes and DnsMessage. Parsing moves one Reader through the
 * header, the questions and the three record sections and stops at the first error; encoding goes
 * through the same order with one Writer. Both treat offset 0 as the start of the whole message,
 * since compression pointers count from there. PTR and TXT data are decoded, while other record
 * types keep their data as raw bytes, with any pointers inside left unresolved.
 */
#include "netstack/mdns/dns_message.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace netstack::mdns {

std::string_view describe(DnsError error) {
  switch (error) {
    case DnsError::Truncated: return "message truncated";
    case DnsError::BadLabel: return "unsupported label type";
    case DnsError::NameTooLong: return "name or label too long";
    case DnsError::BadPointer: return "compression pointer does not point backwards";
    case DnsError::TooManyRecords: return "record counts exceed the message size";
    case DnsError::BadRecordData: return "malformed record data";
    case DnsError::StringTooLong: return "TXT string longer than 255 bytes";
  }
  return "unknown DNS error";
}

// The size test comes first because std::equal reads b as far as a reaches. The casts to unsigned
// char are needed because std::tolower is undefined for negative char values.
bool dns_names_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

namespace {

constexpr size_t HEADER_SIZE = 12;
// Counts the length byte of each label and the closing root byte: "_p2p.local" takes 1 + 4 + 1 + 5
// + 1 = 12.
constexpr size_t MAX_NAME_WIRE = 255;
constexpr size_t MAX_LABEL = 63;
// Smallest encodings: a question is a root name, type and class; a record adds ttl and rdlength.
constexpr size_t MIN_QUESTION_SIZE = 1 + 4;
// The 10 is type 2, class 2, ttl 4 and rdlength 2.
constexpr size_t MIN_RECORD_SIZE = 1 + 10;

// A forward cursor over a borrowed message, which must outlive it. offset_ stays at or below the
// size, so remaining() cannot wrap, and a failed integer read leaves the cursor where it was.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> wire) : wire_(wire) {}

  size_t offset() const { return offset_; }
  size_t remaining() const { return wire_.size() - offset_; }

  rt::Expected<uint8_t, DnsError> u8() {
    if (remaining() < 1) return rt::unexpected(DnsError::Truncated);
    return wire_[offset_++];
  }
  rt::Expected<uint16_t, DnsError> u16() {
    if (remaining() < 2) return rt::unexpected(DnsError::Truncated);
    uint16_t value = static_cast<uint16_t>(wire_[offset_] << 8 | wire_[offset_ + 1]);
    offset_ += 2;
    return value;
  }
  rt::Expected<uint32_t, DnsError> u32() {
    if (remaining() < 4) return rt::unexpected(DnsError::Truncated);
    // Each byte is widened before its shift: a plain byte would become a signed int, and one of
    // 0x80 or more shifted by 24 would not fit.
    uint32_t value = static_cast<uint32_t>(wire_[offset_]) << 24 | static_cast<uint32_t>(wire_[offset_ + 1]) << 16 |
                     static_cast<uint32_t>(wire_[offset_ + 2]) << 8 | wire_[offset_ + 3];
    offset_ += 4;
    return value;
  }

  // Reads a possibly compressed name starting at the current offset and moves past its in-place part.
  rt::Expected<std::string, DnsError> name() {
    auto parsed = name_at(offset_);
    if (!parsed) return rt::unexpected(parsed.error());
    // Continues after the name's in-place part, not where a pointer led.
    offset_ = parsed->second;
    return std::move(parsed->first);
  }

  // The name at `start` and the offset right after its in-place part. Every pointer must point before
  // the label that holds it, so each jump strictly decreases the position and the walk ends.
  rt::Expected<std::pair<std::string, size_t>, DnsError> name_at(size_t start) const {
    std::string text;
    size_t wire_length = 1;  // the root label
    size_t position = start;
    size_t end_of_name = 0;
    bool jumped = false;
    for (;;) {
      if (position >= wire_.size()) return rt::unexpected(DnsError::Truncated);
      uint8_t length = wire_[position];
      // Two set top bits mark a pointer, whose other 14 bits are an offset from the message start:
      // c0 0c leads to 12, the first byte after the header.
      if ((length & 0xc0) == 0xc0) {
        if (position + 1 >= wire_.size()) return rt::unexpected(DnsError::Truncated);
        size_t target = static_cast<size_t>(length & 0x3f) << 8 | wire_[position + 1];
        if (target >= position) return rt::unexpected(DnsError::BadPointer);
        // Only the first pointer fixes the end of the name; whatever is read after the jump
        // belongs to an earlier part of the message.
        if (!jumped) end_of_name = position + 2;
        jumped = true;
        position = target;
        continue;
      }
      // Refusing the other two bit patterns leaves lengths of 0 to 63, so the label limit needs no
      // test of its own here.
      if ((length & 0xc0) != 0) return rt::unexpected(DnsError::BadLabel);
      if (length == 0) {
        if (!jumped) end_of_name = position + 1;
        break;
      }
      if (position + 1 + length > wire_.size()) return rt::unexpected(DnsError::Truncated);
      wire_length += 1 + length;
      // The sum runs on across jumps, so it limits the expanded name and not just its in-place
      // bytes.
      if (wire_length > MAX_NAME_WIRE) return rt::unexpected(DnsError::NameTooLong);
      if (!text.empty()) text.push_back('.');
      for (size_t i = 0; i < length; ++i) {
        char c = static_cast<char>(wire_[position + 1 + i]);
        // Escaping keeps a dot inside a label apart from the dots between labels: the single label
        // a.b becomes a\.b, which split_labels turns back into one label.
        if (c == '.' || c == '\\') text.push_back('\\');
        text.push_back(c);
      }
      position += 1 + length;
    }
    return std::pair{std::move(text), end_of_name};
  }

  // Does no bounds check: the caller must make sure that count is at most remaining(), as
  // parse_record does.
  std::span<const uint8_t> take(size_t count) {
    auto bytes = wire_.subspan(offset_, count);
    offset_ += count;
    return bytes;
  }

 private:
  std::span<const uint8_t> wire_;
  size_t offset_ = 0;
};

// start is the message offset of rdata. A PTR target has to be read through the reader by offset,
// because its pointers may lead to bytes outside rdata.
rt::Expected<RecordData, DnsError> parse_record_data(const Reader& reader, uint16_t type, size_t start,
                                                     std::span<const uint8_t> rdata) {
  if (type == dns_type::PTR) {
    auto target = reader.name_at(start);
    if (!target) return rt::unexpected(target.error());
    // The target's in-place part must end exactly where the record data ends.
    if (target->second != start + rdata.size()) return rt::unexpected(DnsError::BadRecordData);
    return RecordData{PtrData{std::move(target->first)}};
  }
  if (type == dns_type::TXT) {
    TxtData txt;
    size_t i = 0;
    // Each string is a length byte and that many bytes, so 03 61 3d 31 00 gives "a=1" and an empty
    // string. Data of zero length gives no strings at all.
    while (i < rdata.size()) {
      size_t length = rdata[i];
      if (i + 1 + length > rdata.size()) return rt::unexpected(DnsError::BadRecordData);
      txt.strings.emplace_back(reinterpret_cast<const char*>(rdata.data() + i + 1), length);
      i += 1 + length;
    }
    return RecordData{std::move(txt)};
  }
  return RecordData{RawData{std::vector<uint8_t>(rdata.begin(), rdata.end())}};
}

rt::Expected<DnsRecord, DnsError> parse_record(Reader& reader) {
  DnsRecord record;
  auto name = reader.name();
  if (!name) return rt::unexpected(name.error());
  record.name = std::move(*name);
  auto type = reader.u16();
  // Each read runs only if the one before it succeeded, and otherwise passes that error on. The
  // single test of rdlength therefore covers all four fields, and the dereferences after it are
  // valid.
  auto klass = type ? reader.u16() : rt::Expected<uint16_t, DnsError>(rt::unexpected(type.error()));
  auto ttl = klass ? reader.u32() : rt::Expected<uint32_t, DnsError>(rt::unexpected(klass.error()));
  auto rdlength = ttl ? reader.u16() : rt::Expected<uint16_t, DnsError>(rt::unexpected(ttl.error()));
  if (!rdlength) return rt::unexpected(rdlength.error());
  if (*rdlength > reader.remaining()) return rt::unexpected(DnsError::Truncated);
  record.type = *type;
  // The top bit of the class is the mDNS cache-flush flag, so 0x8001 is read as class 1 with
  // cache_flush set.
  record.klass = *klass & 0x7fff;
  record.cache_flush = (*klass & 0x8000) != 0;
  record.ttl = *ttl;
  // Must be taken before take() moves the cursor past the data. After that the reader stands at
  // the next record, however the data is then interpreted.
  size_t start = reader.offset();
  auto data = parse_record_data(reader, record.type, start, reader.take(*rdlength));
  if (!data) return rt::unexpected(data.error());
  record.data = std::move(*data);
  return record;
}

}  // namespace

rt::Expected<DnsMessage, DnsError> parse_dns_message(std::span<const uint8_t> wire) {
  Reader reader(wire);
  if (wire.size() < HEADER_SIZE) return rt::unexpected(DnsError::Truncated);
  DnsMessage message;
  // The size test above covers the six 16-bit header fields, 12 bytes, so these reads can be
  // dereferenced unchecked.
  message.id = *reader.u16();
  message.flags = *reader.u16();
  uint16_t counts[4];
  for (auto& count : counts) count = *reader.u16();
  // Reject counts that cannot fit before reserving anything for them.
  size_t minimum = counts[0] * MIN_QUESTION_SIZE + (size_t{counts[1]} + counts[2] + counts[3]) * MIN_RECORD_SIZE;
  // A header that claims 65535 answers and nothing else would need at least 65535 * 11 = 720885
  // bytes after it.
  if (minimum > reader.remaining()) return rt::unexpected(DnsError::TooManyRecords);

  message.questions.reserve(counts[0]);
  for (uint16_t i = 0; i < counts[0]; ++i) {
    DnsQuestion question;
    auto name = reader.name();
    if (!name) return rt::unexpected(name.error());
    auto type = reader.u16();
    if (!type) return rt::unexpected(type.error());
    auto klass = reader.u16();
    if (!klass) return rt::unexpected(klass.error());
    question.name = std::move(*name);
    question.type = *type;
    // In a question the same top bit asks for a unicast reply, so it is split from the class here
    // too.
    question.klass = *klass & 0x7fff;
    question.unicast_response = (*klass & 0x8000) != 0;
    message.questions.push_back(std::move(question));
  }
  // Listed in wire order, so section s has its count in counts[s + 1], after the question count.
  std::vector<DnsRecord>* sections[3] = {&message.answers, &message.authorities, &message.additionals};
  for (int s = 0; s < 3; ++s) {
    sections[s]->reserve(counts[s + 1]);
    for (uint16_t i = 0; i < counts[s + 1]; ++i) {
      auto record = parse_record(reader);
      if (!record) return rt::unexpected(record.error());
      sections[s]->push_back(std::move(*record));
    }
  }
  return message;
}

namespace {

// Builds one message. bytes must hold it from its first header byte, because the offsets kept in
// suffixes_ are written out as pointers. After an error it may hold a partly written message, so
// the caller drops it.
class Writer {
 public:
  std::vector<uint8_t> bytes;

  void u16(uint16_t value) {
    bytes.push_back(static_cast<uint8_t>(value >> 8));
    bytes.push_back(static_cast<uint8_t>(value));
  }
  void u32(uint32_t value) {
    u16(static_cast<uint16_t>(value >> 16));
    u16(static_cast<uint16_t>(value));
  }

  // Writes `name`, reusing an earlier occurrence of any of its suffixes (RFC 1035 section 4.1.4).
  rt::Expected<void, DnsError> name(std::string_view text) {
    // Labels and total length are checked before the first byte goes out, so a refused name adds
    // nothing.
    auto labels = split_labels(text);
    if (!labels) return rt::unexpected(labels.error());
    size_t wire_length = 1;
    for (auto& label : *labels) wire_length += 1 + label.size();
    if (wire_length > MAX_NAME_WIRE) return rt::unexpected(DnsError::NameTooLong);
    for (size_t i = 0; i < labels->size(); ++i) {
      // Tries the longest suffix first. If "a.local" was written at offset 12, "local" is
      // remembered at 14, and a later "b.local" becomes 01 62 c0 0e. A pointer ends the name, so
      // no root byte follows it.
      std::string key = suffix_key(*labels, i);
      if (auto found = suffixes_.find(key); found != suffixes_.end()) {
        u16(static_cast<uint16_t>(0xc000 | found->second));
        return {};
      }
      // Offsets beyond 14 bits cannot be pointed at.
      if (bytes.size() < 0x4000) suffixes_.emplace(std::move(key), bytes.size());
      const std::string& label = (*labels)[i];
      bytes.push_back(static_cast<uint8_t>(label.size()));
      bytes.insert(bytes.end(), label.begin(), label.end());
    }
    // The root label closes a name that found no suffix to share; an empty name is just this byte.
    bytes.push_back(0);
    return {};
  }

 private:
  // Undoes the escaping of name_at: a\.b.local gives the labels "a.b" and "local". Empty text is
  // the root name with no labels, but an empty label is refused, including the one left by a
  // trailing dot as in "local.".
  static rt::Expected<std::vector<std::string>, DnsError> split_labels(std::string_view text) {
    std::vector<std::string> labels;
    if (text.empty()) return labels;
    std::string current;
    for (size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (c == '\\' && i + 1 < text.size()) {
        current.push_back(text[++i]);
      } else if (c == '.') {
        if (current.empty()) return rt::unexpected(DnsError::BadLabel);
        labels.push_back(std::move(current));
        // A moved-from string has an unspecified value, so it is cleared before the next label is
        // collected.
        current.clear();
      } else {
        current.push_back(c);
      }
    }
    if (current.empty()) return rt::unexpected(DnsError::BadLabel);
    labels.push_back(std::move(current));
    for (auto& label : labels) {
      // Measured after unescaping, as on the wire. A longer label would also run into the top bits
      // that mark pointers.
      if (label.size() > MAX_LABEL) return rt::unexpected(DnsError::NameTooLong);
    }
    return labels;
  }

  // The length before each label keeps the one label "a.b" apart from the labels "a" and "b".
  // Lower-casing makes names that differ only in case share a suffix, which then reads back in the
  // spelling written first.
  static std::string suffix_key(const std::vector<std::string>& labels, size_t from) {
    std::string key;
    for (size_t i = from; i < labels.size(); ++i) {
      key.push_back(static_cast<char>(labels[i].size()));
      for (char c : labels[i]) key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return key;
  }

  std::map<std::string, size_t> suffixes_;
};

rt::Expected<void, DnsError> write_record(Writer& writer, const DnsRecord& record) {
  if (auto name = writer.name(record.name); !name) return name;
  writer.u16(record.type);
  writer.u16(static_cast<uint16_t>((record.klass & 0x7fff) | (record.cache_flush ? 0x8000 : 0)));
  writer.u32(record.ttl);
  // The data length is known only after compression, so two zero bytes hold its place and are
  // filled in below. A PTR target written as 01 62 c0 0e gives a length of 4.
  size_t length_at = writer.bytes.size();
  writer.u16(0);
  size_t start = writer.bytes.size();
  if (auto* ptr = std::get_if<PtrData>(&record.data)) {
    if (auto name = writer.name(ptr->target); !name) return name;
  } else if (auto* txt = std::get_if<TxtData>(&record.data)) {
    for (auto& string : txt->strings) {
      if (string.size() > 255) return rt::unexpected(DnsError::StringTooLong);
      writer.bytes.push_back(static_cast<uint8_t>(string.size()));
      writer.bytes.insert(writer.bytes.end(), string.begin(), string.end());
    }
    // An empty TXT record holds one empty string (RFC 6763 section 6.1).
    if (txt->strings.empty()) writer.bytes.push_back(0);
  } else {
    auto& raw = std::get<RawData>(record.data).bytes;
    writer.bytes.insert(writer.bytes.end(), raw.begin(), raw.end());
  }
  size_t length = writer.bytes.size() - start;
  if (length > 0xffff) return rt::unexpected(DnsError::BadRecordData);
  writer.bytes[length_at] = static_cast<uint8_t>(length >> 8);
  writer.bytes[length_at + 1] = static_cast<uint8_t>(length);
  return {};
}

}  // namespace

rt::Expected<std::vector<uint8_t>, DnsError> encode_dns_message(const DnsMessage& message) {
  // The header counts have 16 bits; without this test 65536 records would be announced as 0.
  auto too_many = [](size_t n) { return n > 0xffff; };
  if (too_many(message.questions.size()) || too_many(message.answers.size()) ||
      too_many(message.authorities.size()) || too_many(message.additionals.size())) {
    return rt::unexpected(DnsError::TooManyRecords);
  }
  Writer writer;
  writer.u16(message.id);
  writer.u16(message.flags);
  writer.u16(static_cast<uint16_t>(message.questions.size()));
  writer.u16(static_cast<uint16_t>(message.answers.size()));
  writer.u16(static_cast<uint16_t>(message.authorities.size()));
  writer.u16(static_cast<uint16_t>(message.additionals.size()));
  for (auto& question : message.questions) {
    if (auto name = writer.name(question.name); !name) return rt::unexpected(name.error());
    writer.u16(question.type);
    writer.u16(static_cast<uint16_t>((question.klass & 0x7fff) | (question.unicast_response ? 0x8000 : 0)));
  }
  // The sections must follow the order of the counts in the header, since nothing else on the wire
  // separates them.
  for (auto* section : {&message.answers, &message.authorities, &message.additionals}) {
    for (auto& record : *section) {
      if (auto written = write_record(writer, record); !written) return rt::unexpected(written.error());
    }
  }
  // A member of a local object is not moved implicitly on return, so std::move is what avoids
  // copying the message.
  return std::move(writer.bytes);
}

}  // namespace netstack::mdns
