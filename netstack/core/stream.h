#pragma once
// A libp2p stream: one bidirectional byte stream of a connection, before or after protocol negotiation.
#include <cstdint>
#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include "runtime/bytes.h"
#include "runtime/expected.h"

namespace netstack {

enum class StreamError {
  Reset,             // the remote reset the stream, or we did
  ConnectionClosed,  // the connection ended under the stream
  WriteClosed,       // write after close_write
  Io,                // any other transport failure
};
std::string_view describe(StreamError error);

using StreamId = int64_t;

// Runs on the connection's worker thread ("swarm-rt") only. At most one read and one write in flight.
// Destroying an open stream resets it.
class Stream {
 public:
  virtual ~Stream() = default;

  virtual StreamId id() const = 0;
  // The next received bytes, as a slice of the buffer the transport read into (no copy). An empty
  // value means the remote closed its side (end of stream). Waits while nothing has arrived.
  virtual asio::awaitable<rt::Expected<rt::Bytes, StreamError>> read_some() = 0;
  // Queues all of `data` for sending; completes once the transport has taken it, waiting while flow
  // control leaves no room. The transport keeps the buffer alive until the peer acknowledges it.
  virtual asio::awaitable<rt::Expected<void, StreamError>> write(rt::Bytes data) = 0;
  // Ends our side after everything written so far (QUIC FIN). Reading goes on.
  virtual void close_write() = 0;
  // Sends this stream's data only once the streams of the connection that asked this earlier have
  // sent theirs, instead of sharing the connection with them packet by packet; together they still
  // take turns with the other streams. A peer that reads such streams one after the other then has
  // each of them whole as early as the link allows. It holds for what is sent from then on.
  virtual void send_after_earlier_streams() = 0;
  // Abandons both directions at once; pending reads and writes complete with Reset.
  virtual void reset() = 0;
};

// Sends back everything the peer writes on `stream` until its end of stream, then ends ours; returns at
// the first failure. The echo service of tests and benchmarks.
asio::awaitable<void> echo_stream(std::unique_ptr<Stream> stream);

}  // namespace netstack
