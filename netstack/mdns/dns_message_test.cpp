/*
 * Checks the DNS message parser and encoder against each other and against hand-built bytes. Small
 * helpers assemble wire data without validating it, so a test can declare counts or lengths that
 * its bytes do not honour. The round trip goes from structs to bytes and back, while the label
 * test goes from bytes to structs and back to the same bytes. Two table-driven tests pair bad
 * input with the exact DnsError expected, one for parsing and one for encoding.
 */
#include "netstack/mdns/dns_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace netstack::mdns {
namespace {

using Wire = std::vector<uint8_t>;

// Header with the given counts, followed by `body`.
Wire message(uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar, const Wire& body, uint16_t flags = 0x8400) {
  // The header is 12 bytes with big-endian fields, so `body` starts at offset 12; the pointer
  // cases below count on that.
  Wire wire = {0, 0, static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags),
               static_cast<uint8_t>(qd >> 8), static_cast<uint8_t>(qd), static_cast<uint8_t>(an >> 8),
               static_cast<uint8_t>(an), static_cast<uint8_t>(ns >> 8), static_cast<uint8_t>(ns),
               static_cast<uint8_t>(ar >> 8), static_cast<uint8_t>(ar)};
  wire.insert(wire.end(), body.begin(), body.end());
  return wire;
}

Wire cat(std::initializer_list<Wire> parts) {
  Wire all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Wire label(const std::string& text) {
  // Writes the length byte and the raw text, with no escaping and no closing zero, which the
  // caller adds after the last label. Text must stay within 63 bytes: 64 would give 0x40, no
  // longer a plain label.
  Wire wire = {static_cast<uint8_t>(text.size())};
  wire.insert(wire.end(), text.begin(), text.end());
  return wire;
}

// type, class IN, ttl 120, rdlength
Wire record_tail(uint16_t type, uint16_t rdlength) {
  return {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1, 0, 0, 0, 120,
          static_cast<uint8_t>(rdlength >> 8), static_cast<uint8_t>(rdlength)};
}

DnsMessage sample_response() {
  DnsMessage m;
  m.id = 0x1234;
  m.flags = FLAG_RESPONSE | FLAG_AUTHORITATIVE;
  // The final `true` sets the top bit of the class, so the wire holds 0x8001 and parsing has to
  // split it into CLASS_IN and the flag again.
  m.questions.push_back({"_p2p._udp.local", dns_type::PTR, CLASS_IN, true});
  m.answers.push_back({"_p2p._udp.local", dns_type::PTR, CLASS_IN, false, 120, PtrData{"abc._p2p._udp.local"}});
  m.additionals.push_back(
      {"abc._p2p._udp.local", dns_type::TXT, CLASS_IN, true, 120, TxtData{{"dnsaddr=/ip4/10.0.0.1", "", "x=y"}}});
  m.additionals.push_back({"host.local", dns_type::A, CLASS_IN, false, 4500, RawData{{10, 0, 0, 1}}});
  m.authorities.push_back({"we\\.ird.local", dns_type::TXT, CLASS_IN, false, 0, TxtData{{"k"}}});
  return m;
}

// A failed ASSERT returns from this helper only; the calling test goes on.
void expect_same(const std::vector<DnsRecord>& a, const std::vector<DnsRecord>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a[i].name, b[i].name);
    EXPECT_EQ(a[i].type, b[i].type);
    EXPECT_EQ(a[i].klass, b[i].klass);
    EXPECT_EQ(a[i].cache_flush, b[i].cache_flush);
    EXPECT_EQ(a[i].ttl, b[i].ttl);
    // std::get on `b` throws if it holds another alternative, so the indexes must match first.
    ASSERT_EQ(a[i].data.index(), b[i].data.index());
    if (auto* ptr = std::get_if<PtrData>(&a[i].data)) {
      EXPECT_EQ(ptr->target, std::get<PtrData>(b[i].data).target);
    } else if (auto* txt = std::get_if<TxtData>(&a[i].data)) {
      EXPECT_EQ(txt->strings, std::get<TxtData>(b[i].data).strings);
    } else {
      EXPECT_EQ(std::get<RawData>(a[i].data).bytes, std::get<RawData>(b[i].data).bytes);
    }
  }
}

TEST(DnsMessage, EncodesAndParsesBackWithCompression) {
  DnsMessage original = sample_response();
  auto wire = encode_dns_message(original);
  ASSERT_TRUE(wire) << describe(wire.error());
  auto parsed = parse_dns_message(*wire);
  ASSERT_TRUE(parsed) << describe(parsed.error());
  EXPECT_EQ(parsed->id, 0x1234);
  EXPECT_EQ(parsed->flags, original.flags);
  ASSERT_EQ(parsed->questions.size(), 1u);
  EXPECT_EQ(parsed->questions[0].name, "_p2p._udp.local");
  EXPECT_TRUE(parsed->questions[0].unicast_response);
  EXPECT_EQ(parsed->questions[0].klass, CLASS_IN);
  expect_same(parsed->answers, original.answers);
  expect_same(parsed->authorities, original.authorities);
  expect_same(parsed->additionals, original.additionals);

  // "_p2p._udp.local" is written once; later occurrences, the PTR target's suffix included, are pointers.
  std::string text(wire->begin(), wire->end());
  // Equal positions mean one occurrence at most, and the names parsed back above rule out none.
  EXPECT_EQ(text.find("_p2p"), text.rfind("_p2p"));
}

TEST(DnsMessage, LabelsWithDotsOrBackslashesStayOneLabel) {
  // The record data is a single zero byte: one empty TXT string.
  Wire wire = message(0, 1, 0, 0, cat({label("a.b"), label("c\\d"), {0}, record_tail(dns_type::TXT, 1), {0}}));
  auto parsed = parse_dns_message(wire);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->answers[0].name, "a\\.b.c\\\\d");
  auto again = encode_dns_message(*parsed);
  ASSERT_TRUE(again);
  // No name suffix repeats here, so the encoder has nothing to compress and must give back the
  // same bytes.
  EXPECT_EQ(*again, wire);
}

TEST(DnsMessage, IgnoresBytesAfterTheLastRecord) {
  Wire wire = message(0, 0, 0, 0, {1, 2, 3});
  auto parsed = parse_dns_message(wire);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->answers.empty());
}

TEST(DnsMessage, RejectsMalformedInput) {
  Wire long_name;
  // Each label is legal at 63 bytes, but five take 5 * 64 = 320 bytes, so only the total length is
  // at fault.
  for (int i = 0; i < 5; ++i) long_name = cat({long_name, label(std::string(63, 'a'))});
  // Five questions: the first name is one 60-byte label, every further one adds a 60-byte label in front
  // of a pointer to the name before it. The fifth name is 306 bytes once expanded.
  Wire pointer_chain = cat({label(std::string(60, 'a')), {0}, {0, 12, 0, 1}});
  // Offset of the name the next pointer refers to. The first question takes 61 + 1 + 4 = 66 bytes,
  // so the second name starts at 78 and the later ones follow 67 bytes apart. The fourth expands
  // to 4 * 61 + 1 = 245 bytes and still fits; only the fifth goes over.
  size_t previous = 12;
  for (int i = 1; i < 5; ++i) {
    size_t here = 12 + pointer_chain.size();
    pointer_chain = cat({pointer_chain, label(std::string(60, 'b')),
                         {static_cast<uint8_t>(0xc0 | (previous >> 8)), static_cast<uint8_t>(previous)},
                         {0, 12, 0, 1}});
    previous = here;
  }

  struct Case {
    const char* name;
    Wire wire;
    DnsError expected;
  };
  // The smallest question is 5 bytes and the smallest record 11, and apart from the short header
  // and the oversized counts each body is long enough for its counts, so the intended check is the
  // one reached. In the loop case the names sit at 12 and 18, and the first already points
  // forwards. In the last three cases the bytes are all present in the message and only disagree
  // with rdlength.
  std::vector<Case> cases = {
      {"short header", {0, 0, 0, 0, 0}, DnsError::Truncated},
      {"counts larger than the message", message(0xffff, 0xffff, 0xffff, 0xffff, {}), DnsError::TooManyRecords},
      {"question cut short", message(1, 0, 0, 0, {3, 'a', 'b', 'c', 0}), DnsError::Truncated},
      {"label past the end", message(0, 1, 0, 0, cat({{40, 'a'}, Wire(10, 'x')})), DnsError::Truncated},
      {"pointer to itself", message(1, 0, 0, 0, {0xc0, 12, 0, 12, 0, 1}), DnsError::BadPointer},
      {"pointer forwards", message(1, 0, 0, 0, {0xc0, 14, 0, 0, 12, 0, 1}), DnsError::BadPointer},
      {"two pointers in a loop", message(2, 0, 0, 0, {0xc0, 18, 0, 12, 0, 1, 0xc0, 12, 0, 12, 0, 1}),
       DnsError::BadPointer},
      {"pointer cut in half", message(1, 0, 0, 0, {1, 'a', 1, 'b', 0xc0}), DnsError::Truncated},
      {"extended label type", message(1, 0, 0, 0, {0x40, 1, 0, 12, 0, 1}), DnsError::BadLabel},
      {"name over 255 bytes", message(1, 0, 0, 0, cat({long_name, {0, 0, 12, 0, 1}})), DnsError::NameTooLong},
      {"name over 255 bytes through pointers", message(5, 0, 0, 0, pointer_chain), DnsError::NameTooLong},
      {"record data past the end", message(0, 1, 0, 0, cat({{0}, record_tail(dns_type::A, 8), {10, 0, 0, 1}})),
       DnsError::Truncated},
      {"TXT string longer than its record",
       message(0, 1, 0, 0, cat({{0}, record_tail(dns_type::TXT, 3), {5, 'a', 'b'}})), DnsError::BadRecordData},
      {"PTR name longer than its record",
       message(0, 1, 0, 0, cat({{0}, record_tail(dns_type::PTR, 2), label("abc"), {0}})), DnsError::BadRecordData},
      {"PTR name shorter than its record",
       message(0, 1, 0, 0, cat({{0}, record_tail(dns_type::PTR, 3), {0, 0, 0}})), DnsError::BadRecordData},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_dns_message(c.wire);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.expected) << describe(parsed.error());
  }
}

TEST(DnsMessage, BuilderRefusesWhatCannotBeEncoded) {
  struct Case {
    const char* name;
    DnsRecord record;
    DnsError expected;
  };
  // Five labels of 60 bytes and "local" need 5 * 61 + 6 + 1 = 312 bytes on the wire, with no label
  // over 63.
  std::string long_name;
  for (int i = 0; i < 5; ++i) long_name += std::string(60, 'n') + ".";
  long_name += "local";
  std::vector<Case> cases = {
      {"label of 64 bytes", {std::string(64, 'a') + ".local", dns_type::TXT, CLASS_IN, false, 1, TxtData{}},
       DnsError::NameTooLong},
      {"name over 255 bytes", {long_name, dns_type::TXT, CLASS_IN, false, 1, TxtData{}}, DnsError::NameTooLong},
      {"empty label", {"a..local", dns_type::TXT, CLASS_IN, false, 1, TxtData{}}, DnsError::BadLabel},
      {"TXT string of 256 bytes", {"a.local", dns_type::TXT, CLASS_IN, false, 1, TxtData{{std::string(256, 'x')}}},
       DnsError::StringTooLong},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    DnsMessage m;
    m.answers.push_back(c.record);
    auto wire = encode_dns_message(m);
    ASSERT_FALSE(wire);
    EXPECT_EQ(wire.error(), c.expected);
  }
}

TEST(DnsMessage, NamesCompareWithoutCase) {
  EXPECT_TRUE(dns_names_equal("_P2P._udp.LOCAL", "_p2p._udp.local"));
  // One extra character at the end: a common prefix must not count as equal.
  EXPECT_FALSE(dns_names_equal("_p2p._udp.local", "_p2p._udp.locals"));
  EXPECT_FALSE(dns_names_equal("_p2p._tcp.local", "_p2p._udp.local"));
}

}  // namespace
}  // namespace netstack::mdns
