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
struct Ip4 { std::array<uint8_t, 4> address; };
struct Ip6 { std::array<uint8_t, 16> address; };
struct Tcp { uint16_t port; };
struct Udp { uint16_t port; };
struct Dns { std::string name; };
struct Dns4 { std::string name; };
struct Dns6 { std::string name; };
struct QuicV1 {};
struct P2p { PeerId peer; };
using Protocol = std::variant<Ip4, Ip6, Tcp, Udp, Dns, Dns4, Dns6, QuicV1, P2p>;

// An immutable sequence of components. Any thread.
class Multiaddr {
 public:
  Multiaddr() = default;
  explicit Multiaddr(std::vector<Protocol> components) : components_(std::move(components)) {}

  // Parses the text form; the error names the offending part.
  static rt::Expected<Multiaddr, std::string> parse(std::string_view text);
  // Parses the binary form (unsigned varint codes and values).
  static rt::Expected<Multiaddr, std::string> from_bytes(std::span<const uint8_t> bytes);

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
