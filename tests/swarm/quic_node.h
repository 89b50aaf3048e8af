#pragma once
// Test support: a QUIC transport made on the worker for a fresh identity.
#include <future>

#include "netstack/quic/transport.h"
#include "runtime/executor_thread.h"

namespace netstack::testing {

struct QuicIdentity {
  PeerId peer;
  std::shared_ptr<Transport> transport;
};

inline QuicIdentity make_quic_transport(rt::ExecutorThread& worker) {
  const Keypair keypair = Keypair::generate();
  std::promise<std::unique_ptr<quic::QuicTransport>> made;
  worker.post([&] {
    auto transport = quic::QuicTransport::create(worker.executor(), keypair);
    made.set_value(transport ? std::move(*transport) : nullptr);
  });
  auto transport = made.get_future().get();
  return {PeerId::from_public_key(keypair.public_key()), std::shared_ptr<Transport>(std::move(transport))};
}

}  // namespace netstack::testing
