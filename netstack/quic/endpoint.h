#pragma once
// One UDP socket and the QUIC connections that use it: routes every datagram by destination connection
// id, and (on a listening socket) turns client Initials into new server connections.
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <ngtcp2/ngtcp2.h>

#include "netstack/quic/udp_socket.h"

namespace netstack::quic {

class QuicConnection;

// Length of every connection id we issue.
inline constexpr size_t kConnectionIdLength = 18;

// Runs on the transport's worker thread only.
class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  // Makes a server connection for a client Initial; null refuses it.
  using Acceptor = std::function<std::shared_ptr<QuicConnection>(const ReceivedDatagram&, const ngtcp2_pkt_hd&)>;

  explicit Endpoint(std::unique_ptr<UdpSocket> socket) : socket_(std::move(socket)) {}

  void start();
  UdpSocket& socket() { return *socket_; }
  void set_acceptor(Acceptor acceptor) { acceptor_ = std::move(acceptor); }
  bool accepting() const { return static_cast<bool>(acceptor_); }

  void route(const std::string& connection_id, std::shared_ptr<QuicConnection> connection);
  void unroute(const std::string& connection_id);
  // Closes every connection and the socket.
  void shutdown();
  // Datagrams dropped because nothing could use them (garbage, unknown ids).
  uint64_t dropped() const { return dropped_; }

 private:
  void on_readable();
  void dispatch(const ReceivedDatagram& datagram, std::vector<std::shared_ptr<QuicConnection>>& touched);

  std::unique_ptr<UdpSocket> socket_;
  Acceptor acceptor_;
  std::unordered_map<std::string, std::shared_ptr<QuicConnection>> routes_;
  uint64_t dropped_ = 0;
  bool stopped_ = false;
};

}  // namespace netstack::quic
