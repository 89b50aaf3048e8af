// The p2p-ping command-line tool against a peer of ours that answers pings, once with the wrong bytes:
// with --count the exit status says whether every ping succeeded, not only the last one.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include "netstack/multistream/negotiate.h"
#include "netstack/ping/protocol.h"
#include "runtime/run_and_wait.h"
#include "tests/swarm/quic_node.h"

namespace netstack::testing {
namespace {

using namespace std::chrono_literals;

// Runs `argv` with its standard output on a pipe; the output and exit status once it ended, or
// nothing when it outlived `deadline` (then it is killed by its pid). Test thread only.
struct Finished {
  int status;
  std::string output;
};
std::optional<Finished> run_process(std::vector<std::string> argv, std::chrono::steady_clock::duration deadline) {
  int output[2];
  if (pipe(output) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(output[1], STDOUT_FILENO);
    close(output[0]);
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(output[1]);
  fcntl(output[0], F_SETFL, fcntl(output[0], F_GETFL) | O_NONBLOCK);
  Finished finished{-1, {}};
  const auto until = std::chrono::steady_clock::now() + deadline;
  auto drain = [&] {
    char buffer[4096];
    for (ssize_t got; (got = read(output[0], buffer, sizeof buffer)) > 0;) finished.output.append(buffer, got);
  };
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    drain();
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      close(output[0]);
      return std::nullopt;
    }
    std::this_thread::sleep_for(20ms);
  }
  drain();
  close(output[0]);
  finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return finished;
}

// A QUIC listener that serves ping; while `wrong_answers` is above zero, a ping stream is answered
// with other bytes than the ping's. Worker thread only, apart from construction.
class PingServer {
 public:
  PingServer(rt::ExecutorThread& worker, int wrong_answers)
      : PingServer(worker, wrong_answers, make_quic_transport(worker)) {}

  ~PingServer() {
    rt::run_and_wait(worker_.executor(), [state = std::move(state_)] {
      for (auto& connection : state->connections) connection->close(0);
      state->connections.clear();
      state->transport.reset();
    });
  }

  // The dialable address with our peer id, once bound.
  std::optional<std::string> address() {
    return rt::run_and_wait(worker_.executor(), [&]() -> std::optional<std::string> {
      if (state_->address.empty()) return std::nullopt;
      return state_->address.to_string() + "/p2p/" + peer_.to_base58();
    });
  }

 private:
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

  static asio::awaitable<void> accept(std::shared_ptr<State> state, std::shared_ptr<Connection> connection) {
    for (;;) {
      auto stream = co_await connection->accept_stream();
      if (!stream) co_return;
      asio::co_spawn(co_await asio::this_coro::executor, serve(state, std::move(*stream)), asio::detached);
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<State> state, std::unique_ptr<Stream> stream) {
    std::vector<std::string> served(1, std::string(ping::PROTOCOL));
    auto negotiated = co_await multistream::listener_select(std::move(stream), std::move(served));
    if (!negotiated) co_return;
    if (state->wrong_answers <= 0) {
      co_await ping::respond_to_pings(std::move(negotiated->stream));
      co_return;
    }
    --state->wrong_answers;
    size_t received = 0;
    while (received < ping::PAYLOAD_SIZE) {
      auto chunk = co_await negotiated->stream->read_some();
      if (!chunk || chunk->empty()) co_return;
      received += chunk->size();
    }
    (void)co_await negotiated->stream->write(rt::Bytes::copy_from(std::string(ping::PAYLOAD_SIZE, 'x')));
    // Held until the pinger drops it.
    for (;;) {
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::ExecutorThread worker("swarm-rt");
    std::optional<std::string> address;
    {
      PingServer server(worker, c.wrong_answers);
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (!(address = server.address()) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(address.has_value());
      auto finished = run_process({P2P_PING, "--listen", "/ip4/127.0.0.1/udp/0/quic-v1", "--dial", *address, "--count",
                                   "3", "--interval", "100"},
                                  60s);
      ASSERT_TRUE(finished.has_value());
      EXPECT_EQ(finished->status, c.exit_status) << finished->output;
      // Every ping was reported and the last one succeeded, whatever came before.
      std::vector<std::string> pings;
      for (size_t start = 0, end; (end = finished->output.find('\n', start)) != std::string::npos; start = end + 1) {
        auto line = finished->output.substr(start, end - start);
        if (line.rfind("ping ", 0) == 0) pings.push_back(line);
      }
      ASSERT_EQ(pings.size(), 3u) << finished->output;
      EXPECT_NE(pings.back().find("rtt="), std::string::npos) << finished->output;
      size_t failed = 0;
      for (auto& line : pings) failed += line.find("rtt=") == std::string::npos;
      EXPECT_EQ(failed, c.failed_lines) << finished->output;
    }
    worker.shutdown();
  }
}

}  // namespace
}  // namespace netstack::testing
