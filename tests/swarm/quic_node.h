#pragma once
// Test support: a QUIC transport made on the worker for a fresh identity.
#include <memory>

#include "netstack/quic/transport.h"
#include "runtime/executor_thread.h"
#include "runtime/run_and_wait.h"

namespace netstack::testing {

struct QuicIdentity {
  PeerId peer;
  std::shared_ptr<Transport> transport;
};

inline QuicIdentity make_quic_transport(rt::ExecutorThread& worker) {
  const Keypair keypair = Keypair::generate();
  auto transport = rt::run_and_wait(worker.executor(), [&]() -> std::unique_ptr<quic::QuicTransport> {
    auto made = quic::QuicTransport::create(worker.executor(), keypair);
    return made ? std::move(*made) : nullptr;
  });
  return {PeerId::from_public_key(keypair.public_key()), std::shared_ptr<Transport>(std::move(transport))};
}

}  // namespace netstack::testing
