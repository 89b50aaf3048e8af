#include "netstack/quic/endpoint.h"

#include <algorithm>
#include <array>

#include "netstack/quic/quic_connection.h"

namespace netstack::quic {

void Endpoint::start() {
  socket_->wait_readable([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->on_readable();
  });
}

void Endpoint::route(const std::string& connection_id, std::shared_ptr<QuicConnection> connection) {
  routes_[connection_id] = std::move(connection);
}

void Endpoint::unroute(const std::string& connection_id) { routes_.erase(connection_id); }

void Endpoint::shutdown() {
  stopped_ = true;
  acceptor_ = nullptr;
  std::vector<std::shared_ptr<QuicConnection>> connections;
  for (auto& [id, connection] : routes_) {
    if (std::find(connections.begin(), connections.end(), connection) == connections.end()) {
      connections.push_back(connection);
    }
  }
  for (auto& connection : connections) connection->close(0);
  routes_.clear();
  socket_->close();
}

void Endpoint::on_readable() {
  if (stopped_) return;
  std::array<ReceivedDatagram, UdpSocket::kBatch> batch;
  std::vector<std::shared_ptr<QuicConnection>> touched;
  // Bounded rounds, so one busy socket cannot starve the other work of the thread.
  for (int round = 0; round < 8; ++round) {
    const size_t count = socket_->receive_batch(batch);
    for (size_t i = 0; i < count; ++i) dispatch(batch[i], touched);
    if (count < UdpSocket::kBatch) break;
  }
  // Acks and answers for the whole batch go out together.
  for (auto& connection : touched) connection->flush();
  if (!stopped_) start();
}

void Endpoint::dispatch(const ReceivedDatagram& datagram, std::vector<std::shared_ptr<QuicConnection>>& touched) {
  // ngtcp2 asserts on an empty datagram; a hostile peer can send one.
  if (datagram.size == 0) {
    ++dropped_;
    return;
  }
  ngtcp2_version_cid ids;
  const int rc = ngtcp2_pkt_decode_version_cid(&ids, datagram.data, datagram.size, kConnectionIdLength);
  if (rc != 0) {
    ++dropped_;
    return;
  }
  auto found = routes_.find(std::string(reinterpret_cast<const char*>(ids.dcid), ids.dcidlen));
  if (found != routes_.end()) {
    auto connection = found->second;
    connection->on_datagram(datagram);
    if (std::find(touched.begin(), touched.end(), connection) == touched.end()) touched.push_back(connection);
    return;
  }
  ngtcp2_pkt_hd header;
  if (!acceptor_ || ngtcp2_accept(&header, datagram.data, datagram.size) != 0) {
    ++dropped_;
    return;
  }
  auto connection = acceptor_(datagram, header);
  if (!connection) {
    ++dropped_;
    return;
  }
  connection->on_datagram(datagram);
  touched.push_back(connection);
}

}  // namespace netstack::quic
