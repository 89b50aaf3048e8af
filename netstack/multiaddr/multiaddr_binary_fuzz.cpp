// Binary multiaddresses from peers must parse or fail cleanly. Whatever parses is canonical: it
// encodes back to the same bytes, and its text form reads back to the same address.
#include <cstdlib>
#include <vector>

#include "netstack/multiaddr/multiaddr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto address = netstack::Multiaddr::from_bytes(std::span(data, size));
  if (!address) return 0;
  if (address->to_bytes() != std::vector<uint8_t>(data, data + size)) std::abort();
  auto reparsed = netstack::Multiaddr::parse(address->to_string());
  if (!reparsed || *reparsed != *address) std::abort();
  return 0;
}
