#pragma once
// Test support: runs tests/interop/ping_peer.mjs (a real js-libp2p node) as a child process and reads
// the JSON lines it prints. Any thread; not internally locked.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace netstack::testing {

class JsPeer {
 public:
  // Whether `node` can be run at all.
  static bool node_available() { return std::system("command -v node > /dev/null 2>&1") == 0; }

  explicit JsPeer(std::vector<std::string> args) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      close(to_child[1]);
      close(from_child[0]);
      if (chdir(INTEROP_DIR) != 0) _exit(127);
      std::vector<char*> argv;
      static std::string node = "node", script = "ping_peer.mjs";
      argv.push_back(node.data());
      argv.push_back(script.data());
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execvp("node", argv.data());
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    stdin_ = to_child[1];
    stdout_ = from_child[0];
    fcntl(stdout_, F_SETFL, fcntl(stdout_, F_GETFL) | O_NONBLOCK);
  }

  // Closing its standard input makes the peer stop; it is killed if it has not ended soon after.
  ~JsPeer() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
          kill(pid_, SIGKILL);
          waitpid(pid_, nullptr, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (stdout_ >= 0) close(stdout_);
  }

  // Reads whatever the peer printed so far; returns the events seen until now.
  const std::vector<nlohmann::json>& poll() {
    char buffer[4096];
    for (;;) {
      const ssize_t got = read(stdout_, buffer, sizeof buffer);
      if (got <= 0) break;
      partial_.append(buffer, static_cast<size_t>(got));
    }
    for (size_t end; (end = partial_.find('\n')) != std::string::npos;) {
      auto line = partial_.substr(0, end);
      partial_.erase(0, end + 1);
      auto parsed = nlohmann::json::parse(line, nullptr, false);
      if (!parsed.is_discarded()) events_.push_back(std::move(parsed));
    }
    return events_;
  }

  // The events named `name` seen so far.
  std::vector<nlohmann::json> events(const std::string& name) {
    std::vector<nlohmann::json> found;
    for (auto& event : poll())
      if (event.value("event", "") == name) found.push_back(event);
    return found;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string partial_;
  std::vector<nlohmann::json> events_;
};

}  // namespace netstack::testing
