#include "tests/support/relay_thread.h"

#include <optional>
#include <thread>

#include "runtime/run_and_wait.h"
#include "tests/support/eventually.h"

namespace test_support {

using relay::udp;

rt::Expected<std::unique_ptr<RelayThread>, std::string> RelayThread::start(uint16_t server_port,
                                                                          relay::ImpairmentConfig impairments,
                                                                          relay::LinkConfig link) {
  std::unique_ptr<RelayThread> made(new RelayThread());
  const auto loopback = asio::ip::address_v4::loopback();
  auto failure = rt::run_and_wait(made->thread_.executor(), [&]() -> std::optional<std::string> {
    // Port 0 lets the kernel pick a free port, read back below into port_.
    auto relay = relay::UdpRelay::create(made->thread_.context(), udp::endpoint(loopback, 0),
                                         udp::endpoint(loopback, server_port), impairments, link,
                                         relay::Blackhole({}));
    if (!relay) return std::move(relay).error();
    made->relay_ = std::move(*relay);
    made->port_ = made->relay_->local_endpoint().port();
    return std::nullopt;
  });
  if (failure) return rt::unexpected(std::move(*failure));
  return made;
}

RelayThread::~RelayThread() {
  // relay_ has to be destroyed on its own thread, so this precedes the shutdown; after a failed
  // start it is null and the reset does nothing.
  rt::run_and_wait(thread_.executor(), [this] { relay_.reset(); });
  thread_.shutdown();
}

void RelayThread::set_cut(bool cut) {
  rt::run_and_wait(thread_.executor(), [&] { relay_->set_blackhole(cut); });
}

bool RelayThread::wait_for_drop_toward_client(std::chrono::milliseconds deadline) const {
  const auto until = std::chrono::steady_clock::now() + deadline;
  const bool dropped = eventually(
      [&] {
        const auto toward_client = counters(relay::Direction::ToClient);
        return toward_client.dropped + toward_client.blackholed > 0;
      },
      deadline);
  if (!dropped) return false;
  // A datagram sent together with the one dropped may still wait in the relay's socket.
  for (auto seen = counters(relay::Direction::ToClient).received; std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(TOWARD_CLIENT_QUIET);
    const auto now_seen = counters(relay::Direction::ToClient).received;
    if (now_seen == seen) return true;
    seen = now_seen;
  }
  return false;
}

relay::Counters RelayThread::counters(relay::Direction direction) const {
  return rt::run_and_wait(thread_.executor(), [&] { return relay_->counters(direction); });
}

relay::Counters RelayThread::total() const {
  return rt::run_and_wait(thread_.executor(), [&] { return relay_->counters(); });
}

uint64_t RelayThread::dropped() const {
  // One snapshot supplies both fields: 3 lost by chance and 4 to the cut give 7.
  const auto counters = total();
  return counters.dropped + counters.blackholed;
}

uint64_t RelayThread::duplicated() const { return total().duplicated; }

uint64_t RelayThread::reordered() const { return total().reordered; }

}  // namespace test_support
