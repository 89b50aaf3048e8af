#include "tests/netns/netns_lab.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

extern char** environ;

namespace netns {

namespace {

// Runs argv and waits for it; the error carries the command line.
rt::Expected<void, std::string> run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  std::string line;
  for (auto& arg : argv) line += arg + " ";
  if (spawned != 0) return rt::unexpected("cannot run " + line + ": " + std::strerror(spawned));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return rt::unexpected("failed: " + line);
  return {};
}

std::string fresh_prefix() {
  if (const char* prefix = std::getenv("NETNS_PREFIX"); prefix != nullptr && *prefix != '\0') {
    // Unique per test run; a counter keeps several labs of one run apart.
    static int counter = 0;
    return std::string(prefix) + std::to_string(counter++);
  }
  std::random_device random;
  char text[16];
  std::snprintf(text, sizeof(text), "t%08x", random());
  return text;
}

}  // namespace

std::optional<std::string> unavailable_reason() {
  if (geteuid() != 0) return "network namespaces need root";
  std::string probe = fresh_prefix() + "chk";
  if (auto added = run({"ip", "netns", "add", probe}); !added) return "ip netns is unavailable: " + added.error();
  (void)run({"ip", "netns", "delete", probe});
  return std::nullopt;
}

rt::Expected<std::unique_ptr<StarLan>, std::string> StarLan::create(size_t spokes) {
  std::unique_ptr<StarLan> lan(new StarLan());
  std::string prefix = fresh_prefix();
  auto add_host = [&](const std::string& name) -> rt::Expected<void, std::string> {
    if (auto added = run({"ip", "netns", "add", name}); !added) return added;
    lan->created_.push_back(name);
    return run({"ip", "-n", name, "link", "set", "lo", "up"});
  };
  lan->hub_ = prefix + "-hub";
  if (auto added = add_host(lan->hub_); !added) return rt::unexpected(added.error());
  for (size_t i = 1; i <= spokes; ++i) {
    std::string spoke = prefix + "-s" + std::to_string(i);
    if (auto added = add_host(spoke); !added) return rt::unexpected(added.error());
    Link link{prefix + "h" + std::to_string(i), prefix + "s" + std::to_string(i), "10.213." + std::to_string(i) + ".1",
              "10.213." + std::to_string(i) + ".2"};
    std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "add", link.hub_interface, "netns", lan->hub_, "type", "veth", "peer", "name",
         link.spoke_interface, "netns", spoke},
        {"ip", "-n", lan->hub_, "addr", "add", link.hub_address + "/24", "dev", link.hub_interface},
        {"ip", "-n", spoke, "addr", "add", link.spoke_address + "/24", "dev", link.spoke_interface},
        {"ip", "-n", lan->hub_, "link", "set", link.hub_interface, "up"},
        {"ip", "-n", spoke, "link", "set", link.spoke_interface, "up"},
        {"ip", "-n", spoke, "route", "add", "224.0.0.0/4", "dev", link.spoke_interface},
    };
    if (i == 1) steps.push_back({"ip", "-n", lan->hub_, "route", "add", "224.0.0.0/4", "dev", link.hub_interface});
    for (auto& step : steps) {
      if (auto done = run(step); !done) return rt::unexpected(done.error());
    }
    lan->spokes_.push_back(spoke);
    lan->links_.push_back(link);
  }
  return lan;
}

StarLan::~StarLan() {
  // Deleting a namespace deletes its end of every veth pair, and so the pair.
  for (auto& name : created_) (void)run({"ip", "netns", "delete", name});
}

rt::Expected<void, std::string> enter(const std::string& name) {
  std::string path = "/run/netns/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return rt::unexpected("cannot open " + path + ": " + std::strerror(errno));
  int entered = ::setns(fd, CLONE_NEWNET);
  int error = errno;
  ::close(fd);
  if (entered < 0) return rt::unexpected("setns " + name + ": " + std::strerror(error));
  return {};
}

rt::Expected<std::unique_ptr<Process>, std::string> Process::spawn(const std::string& netns,
                                                                   const std::vector<std::string>& argv) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) < 0) return rt::unexpected(std::string("pipe: ") + std::strerror(errno));
  std::vector<std::string> full = {"ip", "netns", "exec", netns};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (auto& arg : full) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, "ip", &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return rt::unexpected(std::string("spawn: ") + std::strerror(spawned));
  }
  return std::unique_ptr<Process>(new Process(pid, pipe_fds[0]));
}

Process::~Process() {
  ::kill(-pid_, SIGTERM);
  int status = 0;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      ::kill(-pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    ::poll(nullptr, 0, 20);
  }
  ::close(output_);
}

std::optional<std::string> Process::read_line(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (auto newline = buffered_.find('\n'); newline != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd waiting{output_, POLLIN, 0};
    int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t got = ::read(output_, chunk, sizeof(chunk));
    if (got <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<size_t>(got));
  }
}

}  // namespace netns
