// Over QUIC on loopback, side by side: our client against our stack's server and against the
// js-libp2p peer's server, and the js peer as client against both servers.
// - Echo: stream open + multistream-select negotiation + one 32-byte echo round trip.
// - Bulk: one negotiated echo stream carrying 16 MiB each way, written in 64 KiB pieces while the
//   echo is read back; the rate counts the bytes sent (the same number comes back).
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>

#include <thread>

#include "netstack/multistream/negotiate.h"
#include "netstack/ping/protocol.h"
#include "netstack/swarm/swarm.h"
#include "netstack/swarm/testing/probe.h"
#include "runtime/run_and_wait.h"
#include "tests/support/js_peer.h"
#include "tests/swarm/quic_node.h"

namespace {

using namespace std::chrono_literals;
using test_support::JsPeer;
using EchoSwarm = netstack::swarm::Swarm<netstack::testing::ProbeBehaviour>;
constexpr const char* ECHO_PROTOCOL = "/bench/echo/1.0.0";

// Our echo server (a swarm on its own worker and node thread), the js peer, and a raw client
// connection to each. Built once, on first use.
class Env {
 public:
  static Env& get() {
    static Env env;
    return env;
  }

  ~Env() {
    // The server's event loop waits inside the swarm for good: stop the node thread first, then let
    // the swarm go (its waits are dropped with node_io_, never resumed).
    node_io_.stop();
    node_thread_.join();
    server_.reset();
    client_worker_.post([this] {
      for (auto& connection : connections_) {
        if (connection) connection->close(0);
        connection.reset();
      }
      client_.reset();
    });
    client_worker_.shutdown();
    server_worker_.shutdown();
  }

  std::shared_ptr<netstack::Connection> connection(int server) { return connections_[server]; }
  const std::string& address(int server) const { return addresses_[server]; }
  asio::any_io_executor client_executor() { return client_worker_.executor(); }

 private:
  Env() {
    auto server = netstack::testing::make_quic_transport(server_worker_);
    const auto server_peer = server.peer;
    rt::run_and_wait(node_io_.get_executor(), [&] {
      server_ = std::make_unique<EchoSwarm>(
          netstack::testing::ProbeBehaviour("echo", ECHO_PROTOCOL, std::make_shared<std::vector<std::string>>()), server_peer,
          std::move(server.transport), server_worker_.executor(), node_io_.get_executor(), bench_config());
      (void)server_->listen_on(*netstack::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
    });
    // The server's event loop runs from here on; its first bound address is the one to dial.
    addresses_[0] = asio::co_spawn(node_io_, [this]() -> asio::awaitable<std::string> {
      for (;;) {
        auto event = co_await server_->next_event();
        if (auto* added = std::get_if<netstack::swarm::NewListenAddr>(&event))
          co_return added->address.to_string() + "/p2p/" + server_->local_peer_id().to_base58();
      }
    }, asio::use_future).get();
    asio::co_spawn(node_io_, [this]() -> asio::awaitable<void> {
      for (;;) (void)co_await server_->next_event();
    }, asio::detached);

    if (auto started = JsPeer::start("ping_peer.mjs")) {
      js_ = std::move(*started);
      if (auto ready = js_->next("ready", 30s)) addresses_[1] = (*ready)["addrs"][0].get<std::string>();
    }

    auto client = netstack::testing::make_quic_transport(client_worker_);
    client_ = std::move(client.transport);
    for (int i = 0; i < 2; ++i) {
      if (addresses_[i].empty()) continue;
      auto address = *netstack::Multiaddr::parse(addresses_[i]);
      auto dialed = asio::co_spawn(client_worker_.executor(), client_->dial(address, address.peer_id()), asio::use_future).get();
      if (!dialed) continue;
      connections_[i] = *dialed;
      // The js peer checks its connections with pings and drops those that do not answer.
      asio::co_spawn(client_worker_.executor(), answer_pings(*dialed), asio::detached);
    }
  }

  // The client's connection idles while the js client runs; it must outlive the whole benchmark.
  static netstack::swarm::SwarmConfig bench_config() {
    netstack::swarm::SwarmConfig config;
    config.idle_connection_timeout = std::chrono::hours(1);
    return config;
  }

  static asio::awaitable<void> answer_pings(std::shared_ptr<netstack::Connection> connection) {
    for (;;) {
      auto stream = co_await connection->accept_stream();
      if (!stream) co_return;
      asio::co_spawn(co_await asio::this_coro::executor, [](std::unique_ptr<netstack::Stream> stream) -> asio::awaitable<void> {
        std::vector<std::string> served(1, std::string(netstack::ping::PROTOCOL));
        auto negotiated = co_await netstack::multistream::listener_select(std::move(stream), std::move(served));
        if (negotiated) co_await netstack::echo_stream(std::move(negotiated->stream));
      }(std::move(*stream)), asio::detached);
    }
  }

  rt::ExecutorThread server_worker_{"swarm-rt"};
  rt::ExecutorThread client_worker_{"bench-client"};
  asio::io_context node_io_;
  asio::executor_work_guard<asio::io_context::executor_type> node_work_{node_io_.get_executor()};
  std::thread node_thread_{[this] { node_io_.run(); }};
  std::unique_ptr<EchoSwarm> server_;
  std::unique_ptr<JsPeer> js_;
  std::shared_ptr<netstack::Transport> client_;
  std::shared_ptr<netstack::Connection> connections_[2];
  std::string addresses_[2];
};

// One exchange on a new stream; the step that failed, or an empty text.
asio::awaitable<std::string> echo_once(std::shared_ptr<netstack::Connection> connection) {
  static const rt::Bytes payload = rt::Bytes::copy_from(std::string_view("0123456789abcdef0123456789abcdef"));
  auto stream = co_await connection->open_stream();
  if (!stream) co_return "open: " + std::string(netstack::describe(stream.error()));
  std::vector<std::string> protocols(1, ECHO_PROTOCOL);
  auto negotiated = co_await netstack::multistream::dialer_select(std::move(*stream), std::move(protocols));
  if (!negotiated) co_return "negotiate: " + std::string(netstack::multistream::describe(negotiated.error()));
  if (!co_await negotiated->stream->write(payload)) co_return "write";
  negotiated->stream->close_write();
  // Reading on to the peer's end of stream lets both sides finish the stream normally; dropping it
  // earlier makes us send STOP_SENDING, after which the js peer returns the stream's credit only
  // when its garbage collector finalises the stream (seconds later), stalling new streams.
  size_t received = 0;
  for (;;) {
    auto chunk = co_await negotiated->stream->read_some();
    if (!chunk) co_return "read: " + std::string(netstack::describe(chunk.error()));
    if (chunk->empty()) break;
    received += chunk->size();
  }
  co_return received == payload.size() ? "" : "echo returned " + std::to_string(received) + " bytes";
}

constexpr size_t BULK_BYTES = 16 << 20;

// Sends `total` bytes through a new echo stream while reading them back; the failed step or "".
asio::awaitable<std::string> bulk_once(std::shared_ptr<netstack::Connection> connection, size_t total) {
  static const rt::Bytes piece = rt::Bytes::copy_from(std::string(64 * 1024, '7'));
  auto stream = co_await connection->open_stream();
  if (!stream) co_return "open: " + std::string(netstack::describe(stream.error()));
  std::vector<std::string> protocols(1, ECHO_PROTOCOL);
  auto negotiated = co_await netstack::multistream::dialer_select(std::move(*stream), std::move(protocols));
  if (!negotiated) co_return "negotiate: " + std::string(netstack::multistream::describe(negotiated.error()));
  std::shared_ptr<netstack::Stream> echo = std::move(negotiated->stream);
  auto write_failed = std::make_shared<bool>(false);
  asio::co_spawn(co_await asio::this_coro::executor, [](std::shared_ptr<netstack::Stream> echo, size_t total,
                                                        std::shared_ptr<bool> failed) -> asio::awaitable<void> {
    for (size_t sent = 0; sent < total; sent += piece.size()) {
      if (!co_await echo->write(piece.slice(0, std::min(piece.size(), total - sent)))) {
        *failed = true;
        co_return;
      }
    }
    echo->close_write();
  }(echo, total, write_failed), asio::detached);
  size_t received = 0;
  for (;;) {
    auto chunk = co_await echo->read_some();
    if (!chunk) co_return "read: " + std::string(netstack::describe(chunk.error()));
    if (chunk->empty()) break;
    received += chunk->size();
  }
  if (*write_failed) co_return "write";
  co_return received == total ? "" : "echo returned " + std::to_string(received) + " bytes";
}

// Runs `exchange` once per iteration from our client; server 0 is our stack, server 1 the js peer.
template <typename Exchange>
void run_our_client(benchmark::State& state, Exchange exchange) {
  Env& env = Env::get();
  auto connection = env.connection(static_cast<int>(state.range(0)));
  if (!connection) {
    state.SkipWithError("server not reachable (is node installed?)");
    return;
  }
  for (auto _ : state) {
    auto failed = asio::co_spawn(env.client_executor(), exchange(connection), asio::use_future).get();
    if (!failed.empty()) {
      state.SkipWithError(("failed at " + failed).c_str());
      return;
    }
  }
}

// Runs the js peer as client (a separate process timing its own loop) once per iteration with
// `mode`; the iteration time is what `seconds_of` reads from its result event named `event`.
// Server 0 is our stack, server 1 another js peer.
template <typename Seconds>
void run_js_client(benchmark::State& state, std::vector<std::string> mode, const char* event, Seconds seconds_of) {
  Env& env = Env::get();
  std::string target = env.address(static_cast<int>(state.range(0)));
  if (target.empty() || JsPeer::unavailable()) {
    state.SkipWithError("node is not installed");
    return;
  }
  std::vector<std::string> args{"--dial", target};
  args.insert(args.end(), mode.begin(), mode.end());
  for (auto _ : state) {
    auto client = JsPeer::start("ping_peer.mjs", args);
    if (!client) {
      state.SkipWithError(client.error().c_str());
      return;
    }
    (*client)->next("done", 120s);
    auto results = (*client)->events(event);
    if (results.empty()) {
      state.SkipWithError("js client reported no result");
      return;
    }
    state.SetIterationTime(seconds_of(results.front()));
  }
}

void BM_OurClientEcho(benchmark::State& state) { run_our_client(state, echo_once); }
BENCHMARK(BM_OurClientEcho)->ArgName("js_server")->Arg(0)->Arg(1)->UseRealTime();

// The reported time is the js client's mean per exchange over 500 exchanges.
void BM_JsClientEcho(benchmark::State& state) {
  run_js_client(state, {"--bench", "500"}, "bench",
                [](const nlohmann::json& result) { return result["mean_us"].get<double>() * 1e-6; });
}
BENCHMARK(BM_JsClientEcho)->ArgName("js_server")->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

void BM_OurClientBulk(benchmark::State& state) {
  run_our_client(state, [](std::shared_ptr<netstack::Connection> connection) { return bulk_once(connection, BULK_BYTES); });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BULK_BYTES));
}
BENCHMARK(BM_OurClientBulk)->ArgName("js_server")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The js client's own timing of one 16 MiB transfer per run of the process.
void BM_JsClientBulk(benchmark::State& state) {
  run_js_client(state, {"--bulk", std::to_string(BULK_BYTES)}, "bulk",
                [](const nlohmann::json& result) { return result["seconds"].get<double>(); });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BULK_BYTES));
}
BENCHMARK(BM_JsClientBulk)->ArgName("js_server")->Arg(0)->Arg(1)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
