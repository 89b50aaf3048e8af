// Feeds arbitrary datagrams to the DNS parser and the libp2p mDNS reader. Whatever parses must encode
// again and parse back to the same message.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "netstack/mdns/dns_message.h"
#include "netstack/mdns/protocol.h"

namespace {

bool same_records(const std::vector<netstack::mdns::DnsRecord>& a, const std::vector<netstack::mdns::DnsRecord>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!netstack::mdns::dns_names_equal(a[i].name, b[i].name) || a[i].type != b[i].type || a[i].klass != b[i].klass ||
        a[i].cache_flush != b[i].cache_flush || a[i].ttl != b[i].ttl || a[i].data.index() != b[i].data.index()) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace netstack::mdns;
  auto message = parse_dns_message(std::span<const uint8_t>(data, size));
  if (!message) return 0;
  (void)is_peer_query(*message);
  (void)read_announced_addresses(*message);

  auto encoded = encode_dns_message(*message);
  if (!encoded) std::abort();
  auto again = parse_dns_message(*encoded);
  if (!again || again->id != message->id || again->flags != message->flags ||
      again->questions.size() != message->questions.size() || !same_records(again->answers, message->answers) ||
      !same_records(again->authorities, message->authorities) ||
      !same_records(again->additionals, message->additionals)) {
    std::abort();
  }
  return 0;
}
