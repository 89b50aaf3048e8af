#pragma once
// DNS messages (RFC 1035) as multicast DNS uses them: a bounded, allocation-limited parser that is safe
// against anything the network sends, and a builder with name compression.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/expected.h"

namespace netstack::mdns {

enum class DnsError {
  Truncated,          // a field runs past the end of the message
  BadLabel,           // a label type other than a plain label or a compression pointer
  NameTooLong,        // a name longer than 255 bytes in wire form, or a label longer than 63
  BadPointer,         // a compression pointer that does not point backwards (loops included)
  TooManyRecords,     // the header counts more records than the message can hold
  BadRecordData,      // record data that does not match its type or its length
  StringTooLong,      // a TXT string longer than 255 bytes (builder only)
};
std::string_view describe(DnsError error);

namespace dns_type {
inline constexpr uint16_t A = 1;
inline constexpr uint16_t PTR = 12;
inline constexpr uint16_t TXT = 16;
inline constexpr uint16_t AAAA = 28;
inline constexpr uint16_t SRV = 33;
inline constexpr uint16_t ANY = 255;
}  // namespace dns_type
inline constexpr uint16_t CLASS_IN = 1;
inline constexpr uint16_t CLASS_ANY = 255;

// Header flag bits.
inline constexpr uint16_t FLAG_RESPONSE = 0x8000;
inline constexpr uint16_t FLAG_AUTHORITATIVE = 0x0400;

// Names are in dotted text form without the trailing dot ("_p2p._udp.local"); a dot or backslash inside
// a label is escaped with a backslash ("a\\.b" is one label), so the text form is unambiguous.
struct DnsQuestion {
  std::string name;
  uint16_t type = 0;
  uint16_t klass = CLASS_IN;       // without the unicast-response bit
  bool unicast_response = false;   // the top bit of the class field (RFC 6762 section 5.4)
};

struct PtrData { std::string target; };
struct TxtData { std::vector<std::string> strings; };
// Any other type: the record data as received (names inside it stay compressed and unresolved).
struct RawData { std::vector<uint8_t> bytes; };
using RecordData = std::variant<PtrData, TxtData, RawData>;

struct DnsRecord {
  std::string name;
  uint16_t type = 0;
  uint16_t klass = CLASS_IN;  // without the cache-flush bit
  bool cache_flush = false;   // the top bit of the class field (RFC 6762 section 10.2)
  uint32_t ttl = 0;           // seconds
  RecordData data;
};

struct DnsMessage {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> answers;
  std::vector<DnsRecord> authorities;
  std::vector<DnsRecord> additionals;

  bool is_response() const { return (flags & FLAG_RESPONSE) != 0; }
};

// Parses one message. Never reads outside `wire` and never follows a compression pointer forwards (so
// pointer loops are impossible). Header counts are checked against the message size before anything is
// reserved, so the memory used is bounded by the datagram (a few MiB at most for 64 KiB).
// Bytes after the last record are ignored, as RFC 1035 resolvers do.
rt::Expected<DnsMessage, DnsError> parse_dns_message(std::span<const uint8_t> wire);

// Encodes a message, compressing repeated name suffixes. Fails on a label over 63 bytes, a name over
// 255 bytes, an empty label or a TXT string over 255 bytes.
rt::Expected<std::vector<uint8_t>, DnsError> encode_dns_message(const DnsMessage& message);

// Names compare case-insensitively in ASCII (RFC 1035 section 2.3.3).
bool dns_names_equal(std::string_view a, std::string_view b);

}  // namespace netstack::mdns
