// Feeds arbitrary bytes to the multistream message decoder and checks what it promises.
#include <cstdlib>
#include <vector>

#include "netstack/multistream/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> rest(data, size);
  while (!rest.empty()) {
    auto decoded = netstack::multistream::decode_message(rest);
    // An error and an incomplete tail both end the run, since neither gives a length to step over.
    if (!decoded || !*decoded) break;
    const auto& message = **decoded;
    // A zero would keep the loop on the same bytes forever, and a count beyond `rest` would make
    // the subspan below invalid.
    if (message.consumed == 0 || message.consumed > rest.size()) std::abort();
    if (message.text.size() + 1 > netstack::multistream::MAX_MESSAGE_LENGTH) std::abort();
    std::vector<uint8_t> again;
    if (!netstack::multistream::encode_message(again, message.text)) std::abort();
    auto round = netstack::multistream::decode_message(again);
    // The new encoding must give the same text and be used up to its last byte.
    if (!round || !*round || (*round)->text != message.text || (*round)->consumed != again.size()) std::abort();
    rest = rest.subspan(message.consumed);
  }
  return 0;
}
