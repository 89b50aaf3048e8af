// Feeds arbitrary datagrams to the DNS parser, the libp2p mDNS reader and the table of discovered
// pairs. Whatever parses must encode again and parse back to the same message, and whatever it
// announces must leave the table within its bounds.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "netstack/mdns/dns_message.h"
#include "netstack/mdns/peer_table.h"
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

  // The datagram as if from one host on 10.0.0.0/24, into a table whose bounds it can reach.
  constexpr size_t capacity = 8;
  constexpr size_t per_host = 4;
  PeerTable table(capacity, per_host);
  const std::vector<Ip4Subnet> link = {{{10, 0, 0, 1}, 24}};
  const PeerTable::Clock::time_point now{};
  for (AnnouncedAddress& announced : read_announced_addresses(*message)) {
    if (!points_on_link(link, announced.address)) continue;
    (void)table.observe(PeerAddress{announced.peer, announced.address}, Ip4Address{10, 0, 0, 2},
                        std::chrono::seconds(announced.ttl_seconds), now);
    if (table.size() > per_host) std::abort();
    if (auto deadline = table.next_deadline(); deadline && *deadline > now + MAX_RECORD_TTL) std::abort();
  }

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
