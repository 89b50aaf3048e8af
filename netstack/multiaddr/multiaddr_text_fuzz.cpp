// Multiaddress text from outside (mDNS records, settings) must parse or fail cleanly. Whatever parses
// has one canonical text and one binary form, and both read back to the same address.
#include <cstdlib>
#include <string_view>

#include "netstack/multiaddr/multiaddr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto address = netstack::Multiaddr::parse(text);
  if (!address) return 0;
  const std::string canonical = address->to_string();
  auto reparsed = netstack::Multiaddr::parse(canonical);
  if (!reparsed || *reparsed != *address || reparsed->to_string() != canonical) std::abort();
  auto decoded = netstack::Multiaddr::from_bytes(address->to_bytes());
  if (!decoded || *decoded != *address) std::abort();
  return 0;
}
