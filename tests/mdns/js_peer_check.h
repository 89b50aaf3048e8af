#pragma once
// Whether the js mDNS interop peer (tests/interop/mdns_peer.mjs) can run on this machine.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace mdns_test {

// Why the js peer cannot run, or nothing when it can.
inline std::optional<std::string> js_mdns_peer_unavailable(const std::filesystem::path& interop) {
  if (!std::filesystem::exists(interop / "node_modules" / "@libp2p" / "mdns")) {
    return "the js interop peer is not installed under " + interop.string();
  }
  if (std::system("command -v node >/dev/null 2>&1") != 0) return "node is not installed";
  return std::nullopt;
}

}  // namespace mdns_test
