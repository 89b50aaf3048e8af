#include "netstack/core/stream.h"

namespace netstack {

std::string_view describe(StreamError error) {
  switch (error) {
    case StreamError::Reset: return "stream reset";
    case StreamError::ConnectionClosed: return "connection closed";
    case StreamError::WriteClosed: return "write after close";
    case StreamError::Io: return "stream i/o error";
  }
  return "unknown stream error";
}

}  // namespace netstack
