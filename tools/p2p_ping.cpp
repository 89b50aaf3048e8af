// p2p-ping: a node with only the ping protocol. It listens (printing its peer id and bound
// addresses), optionally dials a multiaddress and pings that peer a number of times, printing each
// round-trip time. Without --dial it answers pings until interrupted.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "netstack/ping/behaviour.h"
#include "netstack/quic/transport.h"
#include "netstack/swarm/swarm.h"
#include "runtime/executor_thread.h"
#include "runtime/log/logger.h"

namespace {

using namespace std::chrono_literals;
using netstack::Multiaddr;
using PingSwarm = netstack::swarm::Swarm<netstack::ping::Behaviour>;

struct Options {
  std::string listen = "/ip4/0.0.0.0/udp/0/quic-v1";
  std::optional<std::string> dial;
  int count = 5;
  std::chrono::milliseconds interval = 1s;
  std::chrono::milliseconds timeout = 5s;
  std::chrono::milliseconds idle_timeout = 60s;
  std::string log_config = "warn";
};

void usage() {
  std::fprintf(stderr,
               "usage: p2p-ping [--listen ADDR] [--dial ADDR] [--count N] [--interval MS] [--timeout MS]\n"
               "                [--idle-timeout MS] [--log-config DIRECTIVES]\n"
               "  --listen ADDR        listen address (default /ip4/0.0.0.0/udp/0/quic-v1)\n"
               "  --dial ADDR          dial this address (/ip4/A/udp/P/quic-v1[/p2p/ID]) and ping the peer\n"
               "  --count N            pings before exiting when dialling (default 5)\n"
               "  --interval MS        time between pings (default 1000)\n"
               "  --timeout MS         time limit of one ping (default 5000)\n"
               "  --idle-timeout MS    close connections without streams after this long (default 60000)\n"
               "  --log-config D       log filter directives, e.g. \"info,netstack::swarm=debug\" (default warn)\n");
}

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return std::nullopt;
    if (i + 1 >= argc) {
      std::fprintf(stderr, "p2p-ping: %s needs a value\n", argv[i]);
      return std::nullopt;
    }
    std::string value = argv[++i];
    auto number = [&](long minimum) -> std::optional<long> {
      char* end = nullptr;
      const long parsed = std::strtol(value.c_str(), &end, 10);
      if (end == value.c_str() || *end != '\0' || parsed < minimum) {
        std::fprintf(stderr, "p2p-ping: invalid value for %s: %s\n", std::string(arg).c_str(), value.c_str());
        return std::nullopt;
      }
      return parsed;
    };
    if (arg == "--listen") {
      options.listen = value;
    } else if (arg == "--dial") {
      options.dial = value;
    } else if (arg == "--log-config") {
      options.log_config = value;
    } else if (arg == "--count" || arg == "--interval" || arg == "--timeout" || arg == "--idle-timeout") {
      auto parsed = number(1);
      if (!parsed) return std::nullopt;
      if (arg == "--count") options.count = static_cast<int>(*parsed);
      if (arg == "--interval") options.interval = std::chrono::milliseconds(*parsed);
      if (arg == "--timeout") options.timeout = std::chrono::milliseconds(*parsed);
      if (arg == "--idle-timeout") options.idle_timeout = std::chrono::milliseconds(*parsed);
    } else {
      std::fprintf(stderr, "p2p-ping: unknown option %s\n", std::string(arg).c_str());
      return std::nullopt;
    }
  }
  return options;
}

template <class F>
auto on_worker(rt::ExecutorThread& worker, F&& work) {
  std::promise<decltype(work())> done;
  worker.post([&] { done.set_value(work()); });
  return done.get_future().get();
}

// The node's event loop: prints what a user wants to see and decides when to stop.
asio::awaitable<int> run(PingSwarm& swarm, const Options& options, std::optional<Multiaddr> target) {
  int pinged = 0;
  std::optional<netstack::PeerId> target_peer = target ? target->peer_id() : std::nullopt;
  for (;;) {
    auto event = co_await swarm.next_event();
    if (auto* added = std::get_if<netstack::swarm::NewListenAddr>(&event)) {
      std::printf("listening on %s/p2p/%s\n", added->address.to_string().c_str(),
                  swarm.local_peer_id().to_base58().c_str());
    } else if (auto* up = std::get_if<netstack::swarm::ConnectionEstablished>(&event)) {
      std::printf("connected to %s (%s)\n", up->peer.to_base58().c_str(),
                  up->endpoint.remote_address.to_string().c_str());
      if (target && !target_peer && up->endpoint.role == netstack::Role::Dialer) target_peer = up->peer;
    } else if (auto* down = std::get_if<netstack::swarm::ConnectionClosed>(&event)) {
      std::printf("disconnected from %s: %s\n", down->peer.to_base58().c_str(),
                  netstack::swarm::to_string(down->cause).c_str());
      if (target_peer && down->peer == *target_peer && down->remaining_established == 0) co_return 1;
    } else if (auto* failed = std::get_if<netstack::swarm::OutgoingConnectionError>(&event)) {
      std::printf("dial failed: %s\n", failed->error.to_string().c_str());
      co_return 1;
    } else if (auto* output = std::get_if<netstack::swarm::BehaviourEvent<netstack::ping::Event>>(&event)) {
      const auto& ping = output->event;
      if (ping.result) {
        std::printf("ping %s: rtt=%.3f ms\n", ping.peer.to_base58().c_str(),
                    std::chrono::duration<double, std::milli>(*ping.result).count());
      } else {
        std::printf("ping %s: %s\n", ping.peer.to_base58().c_str(), ping.result.error().to_string().c_str());
      }
      std::fflush(stdout);
      if (target_peer && ping.peer == *target_peer && ++pinged >= options.count) {
        swarm.close_peer(*target_peer);
        co_return ping.result ? 0 : 1;
      }
    }
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    usage();
    return 2;
  }
  auto filter = rt::log::Filter::parse(options->log_config);
  if (!filter) {
    std::fprintf(stderr, "p2p-ping: invalid --log-config: %s\n", filter.error().c_str());
    return 2;
  }
  rt::log::install_global(std::make_shared<rt::log::Logger>(std::move(*filter)));

  auto listen_address = Multiaddr::parse(options->listen);
  if (!listen_address) {
    std::fprintf(stderr, "p2p-ping: invalid --listen address: %s\n", listen_address.error().c_str());
    return 2;
  }
  std::optional<Multiaddr> target;
  if (options->dial) {
    auto parsed = Multiaddr::parse(*options->dial);
    if (!parsed) {
      std::fprintf(stderr, "p2p-ping: invalid --dial address: %s\n", parsed.error().c_str());
      return 2;
    }
    target = std::move(*parsed);
  }

  const auto keypair = netstack::Keypair::generate();
  const auto local_peer = netstack::PeerId::from_public_key(keypair.public_key());
  rt::ExecutorThread worker("swarm-rt");
  auto transport = on_worker(worker, [&] { return netstack::quic::QuicTransport::create(worker.executor(), keypair); });
  if (!transport) {
    std::fprintf(stderr, "p2p-ping: cannot create the QUIC transport: %s\n", transport.error().c_str());
    return 1;
  }
  std::shared_ptr<netstack::Transport> shared_transport(transport->release(), [&worker](netstack::Transport* t) {
    // The transport's sockets belong to the worker: release them there.
    if (worker.running_in_this_thread()) {
      delete t;
    } else {
      worker.post([t] { delete t; });
    }
  });

  asio::io_context node;
  netstack::swarm::SwarmConfig config;
  config.idle_connection_timeout = options->idle_timeout;
  int exit_code = 0;
  {
    PingSwarm swarm(netstack::ping::Behaviour({options->interval, options->timeout}), local_peer,
                    std::move(shared_transport), worker.executor(), node.get_executor(), config);
    std::printf("peer id %s\n", local_peer.to_base58().c_str());
    if (auto listening = swarm.listen_on(*listen_address); !listening) {
      std::fprintf(stderr, "p2p-ping: listen failed: %s\n", listening.error().c_str());
      return 1;
    }
    if (target) {
      auto dialed = swarm.dial(netstack::swarm::DialOpts{target->peer_id(), {*target}, netstack::swarm::PeerCondition::Always});
      if (!dialed) {
        std::fprintf(stderr, "p2p-ping: dial failed: %s\n", dialed.error().to_string().c_str());
        return 1;
      }
    }
    asio::signal_set signals(node, SIGINT, SIGTERM);
    signals.async_wait([&](std::error_code error, int) {
      if (!error) node.stop();
    });
    asio::co_spawn(node, run(swarm, *options, target), [&](std::exception_ptr failure, int code) {
      exit_code = failure ? 1 : code;
      node.stop();
    });
    node.run();
  }
  worker.shutdown();
  return exit_code;
}
