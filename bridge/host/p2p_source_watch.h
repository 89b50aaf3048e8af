#pragma once
// Finds the p2psrc element in the pipelines the bridge builds and reads its statistics, so that the host
// can show what arrives over the network next to what it decodes. The bridge's C interface has no way
// to reach an element; GStreamer itself tells every process which elements are added to a bin.
#include <cstdint>
#include <memory>
#include <optional>

namespace tamsel_host {

// A snapshot of the "stats" structure of a p2psrc.
struct P2pSourceStats {
  uint64_t frames_received = 0;
  uint64_t bytes_received = 0;
  uint32_t admitted_peers = 0;
};

// Watches, from its creation (after GStreamer was initialised) to its destruction, every element that
// is added to a bin, and keeps a weak reference to the last p2psrc among them. Any thread; internally
// locked.
class P2pSourceWatch {
 public:
  P2pSourceWatch();
  P2pSourceWatch(const P2pSourceWatch&) = delete;
  P2pSourceWatch& operator=(const P2pSourceWatch&) = delete;
  ~P2pSourceWatch();

  // The statistics of the watched element, or nothing when there is none (any more).
  std::optional<P2pSourceStats> read() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamsel_host
