// The p2p-ping command-line tool against a peer of ours that answers pings, once with the wrong bytes:
// with --count the exit status says whether every ping succeeded, not only the last one.
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include "netstack/multistream/negotiate.h"
#include "netstack/ping/protocol.h"
#include "runtime/run_and_wait.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/swarm/quic_node.h"

namespace netstack::testing {
namespace {

using namespace std::chrono_literals;

// A QUIC listener that serves ping; while `wrong_answers` is above zero, a ping stream is answered
// with other bytes than the ping's. Worker thread only, apart from construction.
class PingServer {
 public:
  // Delegates so that the peer id and the transport come from one make_quic_transport call, and so
  // from one key pair. The id given out in address() is then the one the transport proves in its
  // handshake.
  PingServer(rt::ExecutorThread& worker, int wrong_answers)
      : PingServer(worker, wrong_answers, make_quic_transport(worker)) {}

  // The state is moved into the task, so connections and transport are let go on the worker, where
  // the callbacks and coroutines use them. The listener callback holds the state and the state
  // holds the transport; resetting the transport breaks that cycle. The worker must still be
  // running here.
  ~PingServer() {
    rt::run_and_wait(worker_.executor(), [state = std::move(state_)] {
      for (auto& connection : state->connections) connection->close(0);
      state->connections.clear();
      state->transport.reset();
    });
  }

  // The dialable address with our peer id, once bound.
  std::optional<std::string> address() {
    // Read on the worker because the listener callback writes the address there. Empty until
    // NewListenAddress has arrived, so the caller has to poll.
    return rt::run_and_wait(worker_.executor(), [&]() -> std::optional<std::string> {
      if (state_->address.empty()) return std::nullopt;
      return state_->address.to_string() + "/p2p/" + peer_.to_base58();
    });
  }

 private:
  // Shared by the listener callback and the detached coroutines, each with its own reference, so a
  // coroutine that ends late still finds it after the PingServer is gone.
  struct State {
    std::shared_ptr<Transport> transport;
    Multiaddr address;
    std::vector<std::shared_ptr<Connection>> connections;
    int wrong_answers = 0;
  };

  PingServer(rt::ExecutorThread& worker, int wrong_answers, QuicIdentity made)
      : worker_(worker), peer_(std::move(made.peer)), state_(std::make_shared<State>()) {
    state_->wrong_answers = wrong_answers;
    state_->transport = std::move(made.transport);
    // The callback is installed before listen, otherwise the event that carries the chosen port
    // could be missed. Port 0 lets the kernel pick, so test runs don't collide.
    rt::run_and_wait(worker.executor(), [state = state_, executor = worker.executor()] {
      state->transport->set_listener_events([state, executor](ListenerEvent event) {
        if (auto* added = std::get_if<NewListenAddress>(&event)) state->address = added->address;
        if (auto* up = std::get_if<IncomingEstablished>(&event)) {
          state->connections.push_back(up->connection);
          asio::co_spawn(executor, accept(state, up->connection), asio::detached);
        }
      });
      (void)state->transport->listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
    });
  }

  // Takes its arguments by value: the coroutine frame then owns them across each suspension. The
  // loop ends when accept_stream fails, for example once the connection is closed.
  static asio::awaitable<void> accept(std::shared_ptr<State> state, std::shared_ptr<Connection> connection) {
    for (;;) {
      auto stream = co_await connection->accept_stream();
      if (!stream) co_return;
      // Each stream gets its own coroutine. Served inline, one ping stream held open would keep
      // the next from being accepted.
      asio::co_spawn(co_await asio::this_coro::executor, serve(state, std::move(*stream)), asio::detached);
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<State> state, std::unique_ptr<Stream> stream) {
    std::vector<std::string> served(1, std::string(ping::PROTOCOL));
    auto negotiated = co_await multistream::listener_select(std::move(stream), std::move(served));
    if (!negotiated) co_return;
    // The choice is made once per stream, not per ping. With wrong_answers at 1, the first
    // negotiated stream takes the path below and brings the count to 0; later streams are echoed
    // for as long as they last.
    if (state->wrong_answers <= 0) {
      co_await netstack::echo_stream(std::move(negotiated->stream));
      co_return;
    }
    --state->wrong_answers;
    size_t received = 0;
    // A read may return only part of the payload, so chunks are counted until a full ping has
    // arrived. A failed or empty read means the pinger is gone, and no answer is sent.
    while (received < ping::PAYLOAD_SIZE) {
      auto chunk = co_await negotiated->stream->read_some();
      if (!chunk || chunk->empty()) co_return;
      received += chunk->size();
    }
    (void)co_await negotiated->stream->write(rt::Bytes::copy_from(std::string(ping::PAYLOAD_SIZE, 'x')));
    // Held until the pinger drops it.
    for (;;) {
      // Returning would destroy the stream right after the write; waiting here lets the pinger
      // read the wrong bytes and judge them itself.
      auto more = co_await negotiated->stream->read_some();
      if (!more || more->empty()) co_return;
    }
  }

  rt::ExecutorThread& worker_;
  PeerId peer_;
  std::shared_ptr<State> state_;
};

TEST(P2pPingTool, ExitStatusCountsEveryPing) {
  struct Case {
    const char* name;
    int wrong_answers;
    int exit_status;
    size_t failed_lines;
  };
  const std::vector<Case> cases = {
      {"every ping answered", 0, 0, 0},
      {"the first of three answered wrongly", 1, 1, 1},
  };
  // Each case has its own worker and server, so a wrong answer left unused in one case cannot
  // reach the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::ExecutorThread worker("swarm-rt");
    std::optional<std::string> address;
    {
      PingServer server(worker, c.wrong_answers);
      // The lambda also stores the address it polls for, which is why it can be dereferenced
      // below.
      ASSERT_TRUE(test_support::eventually([&] { return (address = server.address()).has_value(); }, 10s));
      auto finished = test_support::run_process({P2P_PING, "--listen", "/ip4/127.0.0.1/udp/0/quic-v1", "--dial",
                                                 *address, "--count", "3", "--interval", "100"},
                                                60s);
      ASSERT_TRUE(finished.has_value()) << finished.error();
      EXPECT_TRUE(finished->exited) << "ended by signal " << finished->signal << "\n" << finished->err;
      EXPECT_EQ(finished->exit_code, c.exit_status) << finished->out << finished->err;
      // Every ping was reported and the last one succeeded, whatever came before.
      std::vector<std::string> pings;
      // Takes complete lines only; text after the last newline is ignored. Lines that don't begin
      // with "ping " are other output and are not counted.
      for (size_t start = 0, end; (end = finished->out.find('\n', start)) != std::string::npos; start = end + 1) {
        auto line = finished->out.substr(start, end - start);
        if (line.rfind("ping ", 0) == 0) pings.push_back(line);
      }
      // Has to stop the test on a mismatch, since back() on an empty vector is undefined.
      ASSERT_EQ(pings.size(), 3u) << finished->out;
      EXPECT_NE(pings.back().find("rtt="), std::string::npos) << finished->out;
      size_t failed = 0;
      // Adds 1 for a line without "rtt=". In the second case the three lines give 1 + 0 + 0 = 1,
      // matching failed_lines.
      for (auto& line : pings) failed += line.find("rtt=") == std::string::npos;
      EXPECT_EQ(failed, c.failed_lines) << finished->out;
    }
    // Comes after the inner scope because the server's destructor still runs a task on this worker
    // and waits for it.
    worker.shutdown();
  }
}

}  // namespace
}  // namespace netstack::testing
