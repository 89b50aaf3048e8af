/*
 * Converts addresses between slash-separated text, packed bytes and a list of typed components.
 * The two parsers walk their input from the front, check each value as they meet it and stop at
 * the first error with its kind. The writers format whatever the list holds and check nothing, so
 * components built by hand must already satisfy the parsers' rules. Text that varies in spelling
 * comes back in one form because it is formatted from the stored values. Equality compares
 * components, while hashing goes through the binary form. A new protocol has to be added to the
 * name table, both parsers and both writers together.
 */
#include "netstack/multiaddr/multiaddr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "netstack/encoding/varint.h"

namespace netstack {
namespace {

// Multicodec table codes (https://github.com/multiformats/multicodec).
constexpr uint64_t IP4 = 0x04;
constexpr uint64_t TCP = 0x06;
constexpr uint64_t IP6 = 0x29;
constexpr uint64_t DNS = 0x35;
constexpr uint64_t DNS4 = 0x36;
constexpr uint64_t DNS6 = 0x37;
// Codes from 0x80 upwards take two bytes as varints: 0x0111 is written 91 02, and 0x01cd is
// written cd 03.
constexpr uint64_t UDP = 0x0111;
constexpr uint64_t P2P = 0x01a5;
constexpr uint64_t QUIC_V1 = 0x01cd;

// Counted in bytes, not characters.
constexpr size_t MAX_NAME_LENGTH = 255;

// The result converts to a failed Expected of either value type, so parse_value and the two
// Multiaddr parsers can share it.
rt::Unexpected<MultiaddrError> fail(MultiaddrError error) { return rt::unexpected(error); }

// Decodes each sequence to its code point, because the bit patterns alone would let overlong forms
// through. For c0 80 the lead byte gives min 0x80, the decoded code is 0, and the text is refused.
// Empty text passes; is_valid_name rules that out itself.
bool is_valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<uint8_t>(text[i]);
    size_t extra = 0;
    uint32_t min = 0;
    uint32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xe0) == 0xc0) {
      extra = 1, min = 0x80, code = lead & 0x1fu;
    } else if ((lead & 0xf0) == 0xe0) {
      extra = 2, min = 0x800, code = lead & 0x0fu;
    } else if ((lead & 0xf8) == 0xf0) {
      extra = 3, min = 0x10000, code = lead & 0x07u;
    } else {
      // Reached by a stray continuation byte (80 to bf) and by f8 to ff, which start no sequence.
      return false;
    }
    // The sequence needs the lead byte plus `extra` more. Checking here keeps text[i + k] below
    // from reading past the end of a cut-off sequence.
    if (text.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<uint8_t>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3fu);
    }
    // Overlong forms, UTF-16 surrogates and values past U+10FFFF are not UTF-8.
    if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

// The slash test matters for binary input: text values are already split at '/', so they cannot
// contain one. No DNS syntax is checked, so a name with spaces is accepted.
bool is_valid_name(std::string_view name) {
  return !name.empty() && name.size() <= MAX_NAME_LENGTH && name.find('/') == std::string_view::npos &&
         is_valid_utf8(name);
}

// Decimal 0 to 65535 without sign or leading zeros, so that every port has one spelling.
std::optional<uint16_t> parse_port(std::string_view text) {
  // The five-digit limit keeps the value at 99999 or less, so it cannot overflow below. The zero
  // test applies only to longer text, which lets "0" itself through.
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  unsigned value = 0;
  // The result needs no check: the text is known to be one to five digits. "65536" converts
  // normally and is refused by the range test that follows.
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// N must match the family, 4 for AF_INET and 16 for AF_INET6, because inet_pton writes that many
// bytes into the array whatever its size.
template <size_t N>
std::optional<std::array<uint8_t, N>> parse_ip(int family, std::string_view text) {
  // inet_pton wants a NUL-terminated string; a NUL inside the value must not cut it short.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string terminated(text);
  std::array<uint8_t, N> address{};
  if (inet_pton(family, terminated.c_str(), address.data()) != 1) return std::nullopt;
  return address;
}

std::string format_ip4(std::span<const uint8_t, 4> address) {
  return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." + std::to_string(address[2]) + "." +
         std::to_string(address[3]);
}

// RFC 5952 text: lower-case hex groups without leading zeros, the longest run (the first of equal runs)
// of two or more zero groups written as "::", and dotted IPv4 only for IPv4-mapped addresses. The C
// library's inet_ntop also prints other addresses with dotted tails ("::0.1.0.2" for ::1:2).
std::string format_ip6(const std::array<uint8_t, 16>& address) {
  std::array<uint16_t, 8> groups{};
  // Bytes are in network order, high byte first: 20 01 becomes group 0x2001.
  for (size_t i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>((address[2 * i] << 8) | address[2 * i + 1]);
  if (std::all_of(groups.begin(), groups.begin() + 5, [](uint16_t g) { return g == 0; }) && groups[5] == 0xffff) {
    return "::ffff:" + format_ip4(std::span<const uint8_t, 4>(address.data() + 12, 4));
  }
  // A start of 8 means no run was found; the output loop stops at 7, so it then never writes "::".
  size_t best_start = 8, best_length = 0;
  for (size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < 8 && groups[end] == 0) ++end;
    // The strict comparison keeps the first of equal runs. In 2001:db8:0:0:1:0:0:1 the runs at
    // groups 2 and 5 both have length 2, so the one at 2 stays. A lone zero group is not recorded
    // and prints as "0".
    if (end - i >= 2 && end - i > best_length) best_start = i, best_length = end - i;
    i = end;
  }
  std::string out;
  // Large enough for four hex digits and the terminating NUL.
  char group[8];
  for (size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // Skips all but one group of the run; the loop's own ++i steps over the last.
      i += best_length - 1;
      continue;
    }
    // After "::" the text already ends in a colon, so another would give ":::". The first group
    // gets none either.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(group, sizeof group, "%x", groups[i]);
    out += group;
  }
  return out;
}

// The name must be one that text_protocol lists with a value. Any name not tested here falls
// through to the peer id branch, so a new protocol with a value needs its own branch before it.
rt::Expected<Protocol, MultiaddrError> parse_value(std::string_view name, std::string_view value) {
  if (name == "ip4") {
    if (auto address = parse_ip<4>(AF_INET, value)) return Protocol(Ip4{*address});
    return fail(MultiaddrError::InvalidIp4);
  }
  if (name == "ip6") {
    if (auto address = parse_ip<16>(AF_INET6, value)) return Protocol(Ip6{*address});
    return fail(MultiaddrError::InvalidIp6);
  }
  if (name == "tcp" || name == "udp") {
    auto port = parse_port(value);
    if (!port) return fail(MultiaddrError::InvalidPort);
    return name == "tcp" ? Protocol(Tcp{*port}) : Protocol(Udp{*port});
  }
  if (name == "dns" || name == "dns4" || name == "dns6") {
    if (!is_valid_name(value)) return fail(MultiaddrError::InvalidDnsName);
    std::string copy(value);
    if (name == "dns") return Protocol(Dns{std::move(copy)});
    if (name == "dns4") return Protocol(Dns4{std::move(copy)});
    return Protocol(Dns6{std::move(copy)});
  }
  // p2p (and its old name ipfs)
  auto peer = PeerId::from_base58(value);
  if (!peer) return fail(MultiaddrError::InvalidPeerId);
  return Protocol(P2p{std::move(*peer)});
}

// Names of the protocols in the text form, and which of them take a value.
struct TextProtocol {
  std::string_view name;
  bool has_value;
};

std::optional<TextProtocol> text_protocol(std::string_view name) {
  // Names match exactly and case counts, so "IP4" is unknown. Multiaddr::parse adds a QuicV1 for
  // any entry without a value, so a second such entry would need a distinction there.
  static constexpr TextProtocol PROTOCOLS[] = {
      {"ip4", true}, {"ip6", true},  {"tcp", true}, {"udp", true},      {"dns", true},
      {"dns4", true}, {"dns6", true}, {"p2p", true}, {"ipfs", true},    {"quic-v1", false},
  };
  for (const auto& p : PROTOCOLS) {
    if (p.name == name) return p;
  }
  return std::nullopt;
}

// An empty result marks an unknown code, and from_bytes relies on that to refuse it. A code listed
// here without its own case there is read as a length-prefixed value.
std::string_view name_of(uint64_t code) {
  switch (code) {
    case IP4: return "ip4";
    case TCP: return "tcp";
    case IP6: return "ip6";
    case DNS: return "dns";
    case DNS4: return "dns4";
    case DNS6: return "dns6";
    case UDP: return "udp";
    case P2P: return "p2p";
    case QUIC_V1: return "quic-v1";
    default: return {};
  }
}

// Copies N bytes without looking at the size, so the caller must have checked that they are there.
template <size_t N>
std::array<uint8_t, N> take(std::span<const uint8_t> bytes) {
  std::array<uint8_t, N> out{};
  std::copy_n(bytes.begin(), N, out.begin());
  return out;
}

}  // namespace

std::string_view describe(MultiaddrError error) {
  switch (error) {
    case MultiaddrError::Empty: return "empty multiaddress";
    case MultiaddrError::MissingLeadingSlash: return "multiaddress must start with '/'";
    case MultiaddrError::EmptyProtocolName: return "empty protocol name";
    case MultiaddrError::UnknownProtocol: return "unknown protocol";
    case MultiaddrError::MissingValue: return "missing protocol value";
    case MultiaddrError::InvalidIp4: return "invalid ip4 address";
    case MultiaddrError::InvalidIp6: return "invalid ip6 address";
    case MultiaddrError::InvalidPort: return "invalid port";
    case MultiaddrError::InvalidDnsName: return "invalid dns name";
    case MultiaddrError::InvalidPeerId: return "invalid p2p value";
    case MultiaddrError::TruncatedCode: return "truncated protocol code";
    case MultiaddrError::MalformedCode: return "malformed protocol code";
    case MultiaddrError::UnknownProtocolCode: return "unknown protocol code";
    case MultiaddrError::TruncatedValue: return "truncated protocol value";
    case MultiaddrError::MalformedValueLength: return "malformed value length";
  }
  // Reached only for a value outside the enumerators. With no default in the switch, compilers can
  // warn when a new enumerator lacks its text.
  return "invalid multiaddress";
}

// Alternates between reading a name and, where the protocol takes one, its value. The order of
// components is not judged: "/udp/0" on its own parses.
rt::Expected<Multiaddr, MultiaddrError> Multiaddr::parse(std::string_view text) {
  if (text.empty()) return fail(MultiaddrError::Empty);
  if (text.front() != '/') return fail(MultiaddrError::MissingLeadingSlash);
  std::vector<Protocol> components;
  size_t pos = 1;
  // Reads the text up to the next '/' and steps past it.
  auto next_part = [&]() -> std::optional<std::string_view> {
    // At pos == size one last empty part is still returned; only beyond it is the text used up.
    // For "/udp/5/" (7 characters) pos goes 1, 5, 7, so the trailing slash shows up as an empty
    // name and pos becomes 8.
    if (pos > text.size()) return std::nullopt;
    const size_t end = std::min(text.find('/', pos), text.size());
    const std::string_view part = text.substr(pos, end - pos);
    pos = end + 1;
    return part;
  };
  while (auto name = next_part()) {
    // With "//" at the end, the first empty name leaves pos equal to the size, not past it, so it
    // is an error. The text "/" does get past the end but has no components yet, and fails too.
    if (name->empty()) {
      if (pos > text.size() && !components.empty()) break;  // a single trailing '/'
      return fail(MultiaddrError::EmptyProtocolName);
    }
    const auto protocol = text_protocol(*name);
    if (!protocol) return fail(MultiaddrError::UnknownProtocol);
    if (!protocol->has_value) {
      components.push_back(QuicV1{});
      continue;
    }
    const auto value = next_part();
    // Text that ends after the name ("/ip4") and an empty value ("/ip4/") count as the same error.
    if (!value || value->empty()) return fail(MultiaddrError::MissingValue);
    auto component = parse_value(*name, *value);
    if (!component) return fail(component.error());
    components.push_back(std::move(*component));
  }
  return Multiaddr(std::move(components));
}

// `bytes` always holds the unread rest: each branch cuts off what it has consumed, and the loop
// ends when nothing is left. Each size check must come before the read it covers.
rt::Expected<Multiaddr, MultiaddrError> Multiaddr::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return fail(MultiaddrError::Empty);
  std::vector<Protocol> components;
  while (!bytes.empty()) {
    VarintStatus status{};
    const auto code = read_varint(bytes, &status);
    if (!code) {
      // Input that stops inside a varint (84) is truncated; one that is complete but not minimal
      // (84 00) is malformed.
      return fail(status == VarintStatus::Incomplete ? MultiaddrError::TruncatedCode : MultiaddrError::MalformedCode);
    }
    if (name_of(code->value).empty()) return fail(MultiaddrError::UnknownProtocolCode);
    bytes = bytes.subspan(code->length);

    // Each `continue` in this switch moves on to the next component of the outer loop. Only the
    // break in the default case reaches the length-prefixed part, and unknown codes were refused
    // above, so that part sees just the name protocols and p2p.
    switch (code->value) {
      case IP4:
        if (bytes.size() < 4) return fail(MultiaddrError::TruncatedValue);
        components.push_back(Ip4{take<4>(bytes)});
        bytes = bytes.subspan(4);
        continue;
      case IP6:
        if (bytes.size() < 16) return fail(MultiaddrError::TruncatedValue);
        components.push_back(Ip6{take<16>(bytes)});
        bytes = bytes.subspan(16);
        continue;
      case TCP:
      case UDP: {
        if (bytes.size() < 2) return fail(MultiaddrError::TruncatedValue);
        // Ports are big-endian: 0f a1 gives 0x0fa1, which is 4001.
        const auto port = static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
        components.push_back(code->value == TCP ? Protocol(Tcp{port}) : Protocol(Udp{port}));
        bytes = bytes.subspan(2);
        continue;
      }
      case QUIC_V1:
        components.push_back(QuicV1{});
        continue;
      default:
        break;
    }

    // The rest carry a varint length and then the value.
    const auto length = read_varint(bytes, &status);
    if (!length) {
      return fail(status == VarintStatus::Incomplete ? MultiaddrError::TruncatedValue
                                                     : MultiaddrError::MalformedValueLength);
    }
    bytes = bytes.subspan(length->length);
    // Compared before the cast below, so a huge announced length is refused here and the cast
    // cannot shorten it.
    if (bytes.size() < length->value) return fail(MultiaddrError::TruncatedValue);
    const auto value = bytes.first(static_cast<size_t>(length->value));
    bytes = bytes.subspan(value.size());
    if (code->value == P2P) {
      auto peer = PeerId::from_bytes(value);
      if (!peer) return fail(MultiaddrError::InvalidPeerId);
      components.push_back(P2p{std::move(*peer)});
      continue;
    }
    // The view points into the caller's buffer, hence the string copies made for the components. A
    // zero length gives an empty name, which is_valid_name refuses.
    const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
    if (!is_valid_name(text)) return fail(MultiaddrError::InvalidDnsName);
    if (code->value == DNS) components.push_back(Dns{std::string(text)});
    if (code->value == DNS4) components.push_back(Dns4{std::string(text)});
    if (code->value == DNS6) components.push_back(Dns6{std::string(text)});
  }
  return Multiaddr(std::move(components));
}

// Names are written as they are, without escaping. An address with no components gives "", which
// parse does not accept back.
std::string Multiaddr::to_string() const {
  std::string out;
  for (const auto& component : components_) {
    std::visit(
        [&out](const auto& c) {
          using T = std::decay_t<decltype(c)>;
          // The branches must be `if constexpr`, since each names a member that other component
          // types lack. The final else is for P2p; a new type without its own branch fails to
          // compile there unless it has a `peer` member.
          if constexpr (std::is_same_v<T, Ip4>) {
            out += "/ip4/" + format_ip4(c.address);
          } else if constexpr (std::is_same_v<T, Ip6>) {
            out += "/ip6/" + format_ip6(c.address);
          } else if constexpr (std::is_same_v<T, Tcp>) {
            out += "/tcp/" + std::to_string(c.port);
          } else if constexpr (std::is_same_v<T, Udp>) {
            out += "/udp/" + std::to_string(c.port);
          } else if constexpr (std::is_same_v<T, Dns>) {
            out += "/dns/" + c.name;
          } else if constexpr (std::is_same_v<T, Dns4>) {
            out += "/dns4/" + c.name;
          } else if constexpr (std::is_same_v<T, Dns6>) {
            out += "/dns6/" + c.name;
          } else if constexpr (std::is_same_v<T, QuicV1>) {
            out += "/quic-v1";
          } else {
            out += "/p2p/" + c.peer.to_base58();
          }
        },
        component);
  }
  return out;
}

std::vector<uint8_t> Multiaddr::to_bytes() const {
  std::vector<uint8_t> out;
  // For values of varying size: code, length, bytes. The name example.com becomes 35 0b and its 11
  // bytes. Addresses and ports go without a length because their protocol fixes their size.
  auto length_prefixed = [&out](uint64_t code, std::span<const uint8_t> value) {
    append_varint(out, code);
    append_varint(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
  };
  // The span borrows the string's bytes, so the string must outlive it; the callers pass names
  // held in components_.
  auto name_bytes = [](const std::string& name) {
    return std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size());
  };
  for (const auto& component : components_) {
    std::visit(
        [&](const auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, Ip4>) {
            append_varint(out, IP4);
            out.insert(out.end(), c.address.begin(), c.address.end());
          } else if constexpr (std::is_same_v<T, Ip6>) {
            append_varint(out, IP6);
            out.insert(out.end(), c.address.begin(), c.address.end());
          } else if constexpr (std::is_same_v<T, Tcp> || std::is_same_v<T, Udp>) {
            append_varint(out, std::is_same_v<T, Tcp> ? TCP : UDP);
            // High byte first, as from_bytes reads it: 4001 is written 0f a1.
            out.push_back(static_cast<uint8_t>(c.port >> 8));
            out.push_back(static_cast<uint8_t>(c.port & 0xff));
          } else if constexpr (std::is_same_v<T, Dns>) {
            length_prefixed(DNS, name_bytes(c.name));
          } else if constexpr (std::is_same_v<T, Dns4>) {
            length_prefixed(DNS4, name_bytes(c.name));
          } else if constexpr (std::is_same_v<T, Dns6>) {
            length_prefixed(DNS6, name_bytes(c.name));
          } else if constexpr (std::is_same_v<T, QuicV1>) {
            append_varint(out, QUIC_V1);
          } else {
            length_prefixed(P2P, c.peer.bytes());
          }
        },
        component);
  }
  return out;
}

// Works on a copy and leaves this address unchanged. The component is appended unchecked.
Multiaddr Multiaddr::with(Protocol component) const {
  std::vector<Protocol> components = components_;
  components.push_back(std::move(component));
  return Multiaddr(std::move(components));
}

std::optional<PeerId> Multiaddr::peer_id() const {
  // Calling back() on an empty vector is undefined, so this test must stay first.
  if (components_.empty()) return std::nullopt;
  if (const auto* p2p = std::get_if<P2p>(&components_.back())) return p2p->peer;
  return std::nullopt;
}

// Removes one trailing /p2p component at most. An address that was nothing but that component
// becomes empty.
Multiaddr Multiaddr::without_peer_id() const {
  if (!peer_id()) return *this;
  return Multiaddr(std::vector<Protocol>(components_.begin(), components_.end() - 1));
}

// Variants compare their type before their value, so tcp/1 and udp/1 differ. Names compare byte by
// byte, so case matters.
bool operator==(const Multiaddr& a, const Multiaddr& b) { return a.components_ == b.components_; }

}  // namespace netstack

// Equal addresses must encode to the same bytes, or unordered containers would hold duplicates.
// The protocol codes in the encoding set tcp/1 apart from udp/1.
size_t std::hash<netstack::Multiaddr>::operator()(const netstack::Multiaddr& address) const noexcept {
  const auto bytes = address.to_bytes();
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
