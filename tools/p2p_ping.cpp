// p2p-ping: a node with the ping protocol. It listens (printing its peer id and bound addresses),
// optionally dials a multiaddress and pings that peer a number of times, printing each round-trip time.
// Without --dial it answers pings until interrupted. With --mdns it also runs mDNS discovery, prints
// what it discovers and what expires (with the time since start), and dials every discovered peer, whose
// connections then get pinged like any other.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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

#include "netstack/mdns/behaviour.h"
#include "netstack/ping/behaviour.h"
#include "netstack/quic/transport.h"
#include "netstack/swarm/composed.h"
#include "netstack/swarm/swarm.h"
#include "runtime/executor_thread.h"
#include "runtime/log/logger.h"
#include "runtime/run_and_wait.h"

namespace {

using namespace std::chrono_literals;
using netstack::Multiaddr;
using Clock = std::chrono::steady_clock;
using PingOnly = netstack::ping::Behaviour;
using PingAndMdns = netstack::swarm::ComposedBehaviour<netstack::ping::Behaviour, netstack::mdns::Behaviour>;

struct Options {
  std::string listen = "/ip4/0.0.0.0/udp/0/quic-v1";
  std::optional<std::string> dial;
  // Matters only when dialling; failed pings count towards it as well as answered ones.
  int count = 5;
  std::chrono::milliseconds interval = 1s;
  std::chrono::milliseconds timeout = 5s;
  std::chrono::milliseconds idle_timeout = 60s;
  std::string log_config = "warn";
  bool mdns = false;
  std::chrono::seconds mdns_ttl = 120s;
  std::chrono::milliseconds mdns_interval = 10s;
};

void usage() {
  std::fprintf(stderr,
               "usage: p2p-ping [--listen ADDR] [--dial ADDR] [--count N] [--interval MS] [--timeout MS]\n"
               "                [--idle-timeout MS] [--log-config DIRECTIVES] [--mdns] [--mdns-ttl S]\n"
               "                [--mdns-interval MS]\n"
               "  --listen ADDR        listen address (default /ip4/0.0.0.0/udp/0/quic-v1)\n"
               "  --dial ADDR          dial this address (/ip4/A/udp/P/quic-v1[/p2p/ID]) and ping the peer\n"
               "  --count N            pings before exiting when dialling (default 5); the exit status\n"
               "                       is non-zero if any of them failed\n"
               "  --interval MS        time between pings (default 1000)\n"
               "  --timeout MS         time limit of one ping (default 5000)\n"
               "  --idle-timeout MS    close connections without streams after this long (default 60000)\n"
               "  --log-config D       log filter directives, e.g. \"info,netstack::swarm=debug\" (default warn)\n"
               "  --mdns               discover peers by mDNS on every IPv4 interface and dial them\n"
               "  --mdns-ttl S         time-to-live of our mDNS records in seconds (default 120)\n"
               "  --mdns-interval MS   time between mDNS queries (default 10000)\n");
}

// The result is empty for --help as well as for errors, and main then prints the usage text and
// returns 2. --mdns takes no value, so it is matched before the next argument is consumed as one.
std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return std::nullopt;
    if (arg == "--mdns") {
      options.mdns = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "p2p-ping: %s needs a value\n", argv[i]);
      return std::nullopt;
    }
    std::string value = argv[++i];
    // Accepts decimal digits only up to the very end of the value, so "10s" is refused. The
    // callers pass a minimum of 1, which rules out a zero count, interval or timeout.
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
    } else if (arg == "--count" || arg == "--interval" || arg == "--timeout" || arg == "--idle-timeout" ||
               arg == "--mdns-ttl" || arg == "--mdns-interval") {
      auto parsed = number(1);
      if (!parsed) return std::nullopt;
      if (arg == "--mdns-ttl") options.mdns_ttl = std::chrono::seconds(*parsed);
      if (arg == "--mdns-interval") options.mdns_interval = std::chrono::milliseconds(*parsed);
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

// The node's event loop: prints what a user wants to see and decides when to stop. When dialling, the
// exit code is 0 only if every ping of the dialled peer succeeded.
template <class B>
asio::awaitable<int> run(netstack::swarm::Swarm<B>& swarm, const Options& options, std::optional<Multiaddr> target,
                         Clock::time_point started) {
  int pinged = 0;
  int failed_pings = 0;
  auto since_start = [started] {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  };
  // The address may come without a peer id. The target is then unknown until its connection is up,
  // and no ping is counted before that.
  std::optional<netstack::PeerId> target_peer = target ? target->peer_id() : std::nullopt;
  for (;;) {
    auto event = co_await swarm.next_event();
    if (auto* added = std::get_if<netstack::swarm::NewListenAddr>(&event)) {
      std::printf("listening on %s/p2p/%s\n", added->address.to_string().c_str(),
                  swarm.local_peer_id().to_base58().c_str());
    } else if (auto* up = std::get_if<netstack::swarm::ConnectionEstablished>(&event)) {
      std::printf("connected to %s (%s) after %lld ms\n", up->peer.to_base58().c_str(),
                  up->endpoint.remote_address.to_string().c_str(), since_start());
      // Learns the target's identity from the first connection this node dialled. Incoming
      // connections are passed over, as they do not answer the dial.
      if (target && !target_peer && up->endpoint.role == netstack::Role::Dialer) target_peer = up->peer;
    } else if (auto* down = std::get_if<netstack::swarm::ConnectionClosed>(&event)) {
      std::printf("disconnected from %s: %s\n", down->peer.to_base58().c_str(),
                  netstack::swarm::describe(down->cause).c_str());
      // Losing one of several connections to the target is no reason to stop. When the last one
      // goes before the pings are complete, the run has failed; a complete run has returned before
      // this event is read.
      if (target_peer && down->peer == *target_peer && down->remaining_established == 0) co_return 1;
    } else if (auto* failed = std::get_if<netstack::swarm::OutgoingConnectionError>(&event)) {
      std::printf("dial failed: %s\n", describe(failed->error).c_str());
      // Discovered peers come and go; only the peer asked for on the command line is fatal.
      if (target) co_return 1;
    } else if (auto* output = std::get_if<netstack::swarm::BehaviourEvent<typename B::OutEvent>>(&event)) {
      const netstack::ping::Event* ping_event = nullptr;
      // The choice is made at compile time because the event types differ: with ping alone the
      // event is the ping event itself, while the composed behaviour delivers a variant holding
      // ping at index 0 and mDNS at index 1.
      if constexpr (std::is_same_v<B, PingOnly>) {
        ping_event = &output->event;
      } else {
        if (const auto* found = std::get_if<0>(&output->event)) {
          ping_event = found;
        } else {
          const auto& mdns = std::get<1>(output->event);
          const bool discovered = mdns.kind == netstack::mdns::MdnsEventKind::Discovered;
          // One dial per peer with all its new addresses: the swarm dials them at once, so an
          // unreachable one (a peer's loopback address, say) does not hold up the others.
          std::vector<netstack::swarm::DialOpts> dials;
          for (const auto& pair : mdns.peers) {
            std::printf("mdns %s %s %s after %lld ms\n", discovered ? "discovered" : "expired",
                        pair.peer.to_base58().c_str(), pair.address.to_string().c_str(), since_start());
            // Expired addresses are printed and otherwise ignored.
            if (!discovered) continue;
            // Groups the pairs by peer: two addresses of one peer and one of another make two
            // dials, the first with both addresses. The search is linear over the peers of this
            // one event.
            auto same = std::find_if(dials.begin(), dials.end(), [&](const auto& dial) { return dial.peer == pair.peer; });
            if (same == dials.end()) {
              dials.push_back({pair.peer, {}, netstack::swarm::PeerCondition::DisconnectedAndNotDialing});
              // push_back may have moved the elements, so the iterator is taken anew before it is
              // used.
              same = dials.end() - 1;
            }
            same->addresses.push_back(pair.address);
          }
          // The result is dropped on purpose: a discovered peer that cannot be dialled does not
          // end the run.
          for (auto& dial : dials) (void)swarm.dial(std::move(dial));
        }
      }
      std::fflush(stdout);
      // An mDNS event has been dealt with in full above; only ping results go on from here.
      if (ping_event == nullptr) continue;
      const auto& ping = *ping_event;
      if (ping.result) {
        std::printf("ping %s: rtt=%.3f ms\n", ping.peer.to_base58().c_str(),
                    std::chrono::duration<double, std::milli>(*ping.result).count());
      } else {
        std::printf("ping %s: %s\n", ping.peer.to_base58().c_str(), describe(ping.result.error()).c_str());
      }
      std::fflush(stdout);
      // Pings of other connected peers are printed but have no effect on the count or the exit
      // status.
      if (target_peer && ping.peer == *target_peer) {
        failed_pings += ping.result ? 0 : 1;
        // Failures count too, so with --count 5 and one timeout the run ends after the fifth
        // result with status 1.
        if (++pinged >= options.count) {
          swarm.close_peer(*target_peer);
          co_return failed_pings == 0 ? 0 : 1;
        }
      }
    }
    std::fflush(stdout);
  }
}

// Sets up the swarm around one of the two behaviours and runs the event loop on the calling thread
// until run() finishes or a signal arrives. It is a template because the swarm's type depends on
// the behaviour. A listen or dial that is refused at once returns 1 before the loop starts.
template <class B>
int run_node(B behaviour, const Options& options, const Multiaddr& listen_address, std::optional<Multiaddr> target,
             const netstack::PeerId& local_peer, std::shared_ptr<netstack::Transport> transport,
             rt::ExecutorThread& worker, asio::io_context& node, Clock::time_point started) {
  netstack::swarm::SwarmConfig config;
  config.idle_connection_timeout = options.idle_timeout;
  // Stays 0 when a signal ends the loop, since only the completion handler of run() changes it.
  int exit_code = 0;
  netstack::swarm::Swarm<B> swarm(std::move(behaviour), local_peer, std::move(transport), worker.executor(),
                                  node.get_executor(), config);
  std::printf("peer id %s\n", local_peer.to_base58().c_str());
  // Listening comes before dialling, so a bad listen address ends the run before any peer is
  // contacted.
  if (auto listening = swarm.listen_on(listen_address); !listening) {
    std::fprintf(stderr, "p2p-ping: listen failed: %s\n", describe(listening.error()).c_str());
    return 1;
  }
  if (target) {
    // The peer id is passed along if the address has one and is empty otherwise; run() then learns
    // it from the connection.
    auto dialed = swarm.dial(netstack::swarm::DialOpts{target->peer_id(), {*target}, netstack::swarm::PeerCondition::Always});
    if (!dialed) {
      std::fprintf(stderr, "p2p-ping: dial failed: %s\n", describe(dialed.error()).c_str());
      return 1;
    }
  }
  asio::signal_set signals(node, SIGINT, SIGTERM);
  signals.async_wait([&](std::error_code error, int) {
    // The wait also completes with an error when it is cancelled, and that must not be taken for a
    // signal.
    if (!error) node.stop();
  });
  // The handler runs inside node.run(), so the locals it captures by reference are still alive. An
  // exception that escapes run() becomes status 1.
  asio::co_spawn(node, run(swarm, options, target, started), [&](std::exception_ptr failure, int code) {
    exit_code = failure ? 1 : code;
    // Needed because the pending signal wait would otherwise keep node.run() from returning.
    node.stop();
  });
  // Blocks here; the coroutine and the signal handler both run on this thread, so exit_code needs
  // no lock.
  node.run();
  return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    usage();
    return 2;
  }
  if (auto installed = rt::log::install_global_stdout(options->log_config); !installed) {
    std::fprintf(stderr, "p2p-ping: invalid --log-config: %s\n", describe(installed.error()).c_str());
    return 2;
  }

  auto listen_address = Multiaddr::parse(options->listen);
  if (!listen_address) {
    const std::string reason(describe(listen_address.error()));
    std::fprintf(stderr, "p2p-ping: invalid --listen address: %s\n", reason.c_str());
    return 2;
  }
  std::optional<Multiaddr> target;
  if (options->dial) {
    auto parsed = Multiaddr::parse(*options->dial);
    if (!parsed) {
      std::fprintf(stderr, "p2p-ping: invalid --dial address: %s\n", std::string(describe(parsed.error())).c_str());
      return 2;
    }
    target = std::move(*parsed);
  }

  // Taken before the transport is set up, so the printed times include that work.
  const auto started = Clock::now();
  // A new identity for each run, so the printed peer id changes with every start.
  const auto keypair = netstack::Keypair::generate();
  const auto local_peer = netstack::PeerId::from_public_key(keypair.public_key());
  rt::ExecutorThread worker("swarm-rt");
  // The transport is created on the worker's executor while this thread waits for the result,
  // which is why the lambda may capture locals by reference.
  auto transport = rt::run_and_wait(worker.executor(), [&] { return netstack::quic::QuicTransport::create(worker.executor(), keypair); });
  if (!transport) {
    std::fprintf(stderr, "p2p-ping: cannot create the QUIC transport: %s\n", rt::describe(transport.error()).c_str());
    return 1;
  }
  auto shared_transport = rt::owned_by_worker<netstack::Transport>(worker, std::move(*transport));

  // Run by this thread inside run_node. The swarm gets both executors: the worker's and this one
  // for its events.
  asio::io_context node;
  netstack::ping::Behaviour ping({options->interval, options->timeout});
  int exit_code = 0;
  if (options->mdns) {
    // Created before the swarm, so a failure to start mDNS ends the program before it listens or
    // dials.
    auto mdns = netstack::mdns::Behaviour::create(worker.executor(), node.get_executor(),
                                                  {local_peer, options->mdns_ttl, options->mdns_interval});
    if (!mdns) {
      std::fprintf(stderr, "p2p-ping: cannot start mDNS: %s\n", mdns.error().message().c_str());
      return 1;
    }
    // ping and the transport are moved in exactly one of the two branches; neither may be used
    // after it.
    exit_code = run_node(PingAndMdns(std::move(ping), std::move(*mdns)), *options, *listen_address, target, local_peer,
                         std::move(shared_transport), worker, node, started);
  } else {
    exit_code = run_node(std::move(ping), *options, *listen_address, target, local_peer, std::move(shared_transport),
                         worker, node, started);
  }
  // run_node has returned and destroyed its swarm by now, so the worker is shut down after the
  // swarm that used it.
  worker.shutdown();
  return exit_code;
}
