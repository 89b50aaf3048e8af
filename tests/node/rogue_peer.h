#pragma once
// A peer that pushes video frames at whoever it connects to without being admitted: its data link
// sends at once instead of waiting for permission, and it either speaks no group authentication at
// all or presents another group's token. Or a stranger that writes raw bytes on a stream of its
// choosing. Each dial makes a new connection; the peer records which of them are still open.
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "netstack/identity/keypair.h"
#include "netstack/multiaddr/multiaddr.h"
#include "p2p/src/data_link/behaviour.h"
#include "p2p/src/group_auth/behaviour.h"
#include "runtime/broadcast.h"
#include "runtime/executor_thread.h"

namespace p2p::testing {

// Owns its node thread and worker; construct and destroy from the test's thread.
class RoguePeer {
 public:
  enum class Kind {
    Unauthenticated,  // speaks no group authentication; its data link sends without permission
    ForeignMember,    // presents `group`'s token (another group's); its data link sends without permission
    HoldingMember,    // a member of `group` that, on hold_stream(), writes frames and never ends that stream
    Stranger,         // speaks no protocol of its own; on hold_raw_stream() writes bytes and never ends that stream
  };
  // The peer's connections, in the order they were established, and those that have closed since.
  // Any thread; internally locked.
  struct Connections {
    std::vector<netstack::ConnectionId> opened;
    std::set<netstack::ConnectionId> closed;
    size_t open() const { return opened.size() - closed.size(); }
  };
  static std::unique_ptr<RoguePeer> start(Kind kind, const netstack::Keypair& group);
  ~RoguePeer();

  void dial(const netstack::Multiaddr& address);
  rt::broadcast::Sender<data_link::LinkFrame> frame_sender() const { return *sender_; }
  // HoldingMember only: opens the held stream on every connection, with `frames` on it. The stream held
  // before on a connection is reset.
  void hold_stream(const std::vector<data_link::LinkFrame>& frames);
  // Stranger only: opens a stream of `protocol` on every connection and writes `bytes` on it.
  void hold_raw_stream(const std::string& protocol, rt::Bytes bytes);
  Connections connections() const;

 private:
  struct Machinery;
  RoguePeer() = default;
  asio::io_context io_;
  std::unique_ptr<rt::ExecutorThread> worker_;
  std::shared_ptr<Machinery> machinery_;
  std::optional<rt::broadcast::Sender<data_link::LinkFrame>> sender_;
  std::thread node_thread_;
};

}  // namespace p2p::testing
