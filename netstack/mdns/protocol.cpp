/*
 * Turns a node's addresses into mDNS packets and reads peer addresses back out of parsed ones.
 * Sending takes two steps: addresses_for_interface picks and completes the addresses for one
 * interface, and build_responses packs them into encoded messages. On receipt, is_peer_query tells
 * whether a message calls for an answer, while read_announced_addresses extracts the pairs from a
 * response. The functions keep no state between calls, and received names are matched without
 * regard to case.
 */
#include "netstack/mdns/protocol.h"

#include <algorithm>
#include <cctype>
#include <unordered_set>

namespace netstack::mdns {

namespace {

constexpr std::string_view DNSADDR_KEY = "dnsaddr=";
// A DNS character string has a one-byte length, hence 255. The key takes 8 of those bytes, which
// leaves 247 for the address text.
constexpr size_t MAX_TXT_STRING = 255;

bool has_dnsaddr_key(std::string_view text) {
  // DNS-SD keys compare case-insensitively (RFC 6763 section 6.4).
  return text.size() >= DNSADDR_KEY.size() && dns_names_equal(text.substr(0, DNSADDR_KEY.size()), DNSADDR_KEY);
}

std::string lower(std::string text) {
  // std::tolower is undefined for negative values other than EOF, so bytes of 0x80 and above must
  // pass through unsigned char first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

DnsRecord ptr_answer(const std::string& instance, uint32_t ttl) {
  return DnsRecord{std::string(SERVICE_NAME), dns_type::PTR, CLASS_IN, false, ttl, PtrData{instance}};
}

}  // namespace

std::vector<uint8_t> build_query() {
  DnsMessage query;
  query.questions.push_back(DnsQuestion{std::string(SERVICE_NAME), dns_type::PTR, CLASS_IN, false});
  // A fixed, valid name cannot fail to encode.
  return *encode_dns_message(query);
}

std::vector<std::vector<uint8_t>> build_responses(std::string_view peer_name, const std::vector<Multiaddr>& addresses,
                                                  uint32_t ttl_seconds, size_t max_packet) {
  std::vector<std::vector<uint8_t>> packets;
  const std::string instance = std::string(peer_name) + "." + std::string(SERVICE_NAME);
  DnsMessage message;
  message.flags = FLAG_RESPONSE | FLAG_AUTHORITATIVE;
  message.answers.push_back(ptr_answer(instance, ttl_seconds));
  // The encoding of the message as it stood after the latest address that was added. It lags one
  // step behind, so that a full packet can be sent without removing a record and encoding again.
  std::vector<uint8_t> last_fit;

  for (const Multiaddr& address : addresses) {
    std::string text = std::string(DNSADDR_KEY) + address.to_string();
    if (text.size() > MAX_TXT_STRING) continue;
    message.additionals.push_back(DnsRecord{instance, dns_type::TXT, CLASS_IN, false, ttl_seconds, TxtData{{text}}});
    auto encoded = encode_dns_message(message);
    if (!encoded) {
      // Only an unencodable peer name gets here; nothing can be announced under it.
      return {};
    }
    // The newest record made the packet too large, so the previous encoding goes out and the
    // message starts afresh with the same PTR answer and just that record. If records 1 to 3 fit
    // and record 4 does not, the first packet carries 1 to 3 and the next begins with 4. A record
    // that is too large even alone is kept, since splitting could not make it smaller.
    if (encoded->size() > max_packet && message.additionals.size() > 1) {
      packets.push_back(std::move(last_fit));
      DnsRecord record = std::move(message.additionals.back());
      message.additionals.clear();
      message.additionals.push_back(std::move(record));
      encoded = encode_dns_message(message);
    }
    last_fit = std::move(*encoded);
  }
  // The loop pushes a packet just when the next one begins, so the last one is still pending here.
  // With no usable address there are no additionals, and a bare PTR answer is not sent.
  if (!message.additionals.empty()) packets.push_back(std::move(last_fit));
  return packets;
}

std::vector<Multiaddr> addresses_for_interface(const std::vector<Multiaddr>& listen_addresses,
                                               const std::vector<Ip4Address>& interface_addresses,
                                               const PeerId& local_peer) {
  std::vector<Multiaddr> announced;
  auto add = [&](Multiaddr address) {
    if (std::find(announced.begin(), announced.end(), address) == announced.end()) {
      announced.push_back(std::move(address));
    }
  };
  for (const Multiaddr& listen : listen_addresses) {
    if (listen.empty()) continue;
    const auto* ip4 = std::get_if<Ip4>(&listen.components().front());
    if (ip4 == nullptr) continue;
    std::vector<Protocol> rest(listen.components().begin() + 1, listen.components().end());
    // A listen address may already end in a peer id. It is dropped before the local one is
    // appended, so the result never ends in two.
    if (!rest.empty() && std::holds_alternative<P2p>(rest.back())) rest.pop_back();
    rest.push_back(P2p{local_peer});
    bool unspecified = ip4->address == Ip4Address{0, 0, 0, 0};
    for (const Ip4Address& interface_address : interface_addresses) {
      if (!unspecified && ip4->address != interface_address) continue;
      std::vector<Protocol> components{Ip4{interface_address}};
      components.insert(components.end(), rest.begin(), rest.end());
      add(Multiaddr(std::move(components)));
    }
  }
  return announced;
}

bool is_peer_query(const DnsMessage& message) {
  if (message.is_response()) return false;
  return std::any_of(message.questions.begin(), message.questions.end(), [](const DnsQuestion& question) {
    return dns_names_equal(question.name, SERVICE_NAME) &&
           (question.type == dns_type::PTR || question.type == dns_type::ANY) &&
           (question.klass == CLASS_IN || question.klass == CLASS_ANY);
  });
}

std::vector<AnnouncedAddress> read_announced_addresses(const DnsMessage& message) {
  std::vector<AnnouncedAddress> found;
  if (!message.is_response()) return found;
  std::unordered_set<std::string> instances;
  for (const DnsRecord& record : message.answers) {
    if (record.type != dns_type::PTR || !dns_names_equal(record.name, SERVICE_NAME)) continue;
    // Owner names are looked up in a hash set, which compares exactly, so both the targets stored
    // here and the TXT owners below are lower-cased.
    instances.insert(lower(std::get<PtrData>(record.data).target));
  }
  if (instances.empty()) return found;

  auto read_section = [&](const std::vector<DnsRecord>& section) {
    for (const DnsRecord& record : section) {
      if (record.type != dns_type::TXT) continue;
      if (!instances.contains(lower(record.name))) continue;
      for (const std::string& text : std::get<TxtData>(record.data).strings) {
        if (!has_dnsaddr_key(text)) continue;
        auto address = Multiaddr::parse(std::string_view(text).substr(DNSADDR_KEY.size()));
        if (!address) continue;
        auto peer = address->peer_id();
        if (!peer) continue;
        Multiaddr bare = address->without_peer_id();
        auto same = std::find_if(found.begin(), found.end(), [&](const AnnouncedAddress& known) {
          return known.peer == *peer && known.address == bare;
        });
        if (same != found.end()) {
          same->ttl_seconds = std::max(same->ttl_seconds, record.ttl);
        } else {
          found.push_back(AnnouncedAddress{std::move(*peer), std::move(bare), record.ttl});
        }
      }
    }
  };
  // The PTR targets were collected beforehand, so a TXT record may precede its PTR. Reading
  // answers first puts their pairs ahead of those from the additional section.
  read_section(message.answers);
  read_section(message.additionals);
  return found;
}

}  // namespace netstack::mdns
