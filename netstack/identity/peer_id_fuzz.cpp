// Peer id text from outside (the filtered-peer setting, multiaddresses) must parse or fail cleanly;
// whatever parses is canonical, so it prints back to the same text and survives the binary form.
#include <cstdlib>
#include <string_view>

#include "netstack/identity/peer_id.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto id = netstack::PeerId::from_base58(text);
  if (id) {
    if (id->to_base58() != text) std::abort();
    auto again = netstack::PeerId::from_bytes(id->bytes());
    if (!again || *again != *id || (*again <=> *id) != 0) std::abort();
  }
  auto from_bytes = netstack::PeerId::from_bytes(std::span(data, size));
  if (from_bytes && from_bytes->bytes() != std::vector<uint8_t>(data, data + size)) std::abort();
  return 0;
}
