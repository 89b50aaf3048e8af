#pragma once
// libp2p multiaddresses in text ("/ip4/1.2.3.4/udp/5/quic-v1") and binary form.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "netstack/identity/peer_id.h"
#include "runtime/expected.h"

namespace netstack {

// One component: its protocol and its value.
struct Ip4 {
  std::array<uint8_t, 4> address;
  friend bool operator==(const Ip4&, const Ip4&) = default;
};
struct Ip6 {
  std::array<uint8_t, 16> address;
  friend bool operator==(const Ip6&, const Ip6&) = default;
};
struct Tcp {
  uint16_t port;
  friend bool operator==(const Tcp&, const Tcp&) = default;
};
struct Udp {
  uint16_t port;
  friend bool operator==(const Udp&, const Udp&) = default;
};
// Names are non-empty UTF-8 of at most 255 bytes without '/' (which the text form could not carry).
struct Dns {
  std::string name;
  friend bool operator==(const Dns&, const Dns&) = default;
};
struct Dns4 {
  std::string name;
  friend bool operator==(const Dns4&, const Dns4&) = default;
};
struct Dns6 {
  std::string name;
  friend bool operator==(const Dns6&, const Dns6&) = default;
};
struct QuicV1 {
  friend bool operator==(const QuicV1&, const QuicV1&) = default;
};
struct P2p {
  PeerId peer;
  friend bool operator==(const P2p&, const P2p&) = default;
};
using Protocol = std::variant<Ip4, Ip6, Tcp, Udp, Dns, Dns4, Dns6, QuicV1, P2p>;

// Why a text or binary multiaddress does not parse.
enum class MultiaddrError {
  Empty,
  MissingLeadingSlash,
  EmptyProtocolName,
  UnknownProtocol,
  MissingValue,
  InvalidIp4,
  InvalidIp6,
  InvalidPort,
  InvalidDnsName,
  InvalidPeerId,  // the /p2p value
  TruncatedCode,
  MalformedCode,
  UnknownProtocolCode,
  TruncatedValue,
  MalformedValueLength,
};
// Display text, e.g. "multiaddress must start with '/'".
std::string_view describe(MultiaddrError error);

// An immutable sequence of components. Any thread.
class Multiaddr {
 public:
  Multiaddr() = default;
  explicit Multiaddr(std::vector<Protocol> components) : components_(std::move(components)) {}

  // Parses the text form. "/ipfs/" is read as "/p2p/", and one trailing '/' is allowed. Empty text
  // is an error (an address needs at least one component).
  static rt::Expected<Multiaddr, MultiaddrError> parse(std::string_view text);
  // Parses the binary form (unsigned varint codes and values); empty input is an error.
  static rt::Expected<Multiaddr, MultiaddrError> from_bytes(std::span<const uint8_t> bytes);

  std::string to_string() const;
  std::vector<uint8_t> to_bytes() const;

  const std::vector<Protocol>& components() const { return components_; }
  bool empty() const { return components_.empty(); }
  Multiaddr with(Protocol component) const;
  // The peer id of a trailing /p2p component, and the address without it.
  std::optional<PeerId> peer_id() const;
  Multiaddr without_peer_id() const;

  friend bool operator==(const Multiaddr& a, const Multiaddr& b);

 private:
  std::vector<Protocol> components_;
};

}  // namespace netstack

template <>
struct std::hash<netstack::Multiaddr> {
  size_t operator()(const netstack::Multiaddr& address) const noexcept;
};
