/*
 * Starts programs with posix_spawn, with pipes in place of some of their standard streams, and
 * reaps them. ChildProcess keeps one running: write_line feeds its input, while fill moves output
 * into buffered_, from which take_line cuts complete lines. read_line, wait_for_line and
 * available_lines all draw on that one buffer, so a line is handed out once. run_process instead
 * drains both output pipes itself, then collects the exit status. Both rely on spawn making the
 * child a group leader, since they signal the negated pid.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/support/eventually.h"

extern char** environ;

namespace test_support {
namespace {

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// Close-on-exec keeps these descriptors out of other children; a stray copy of a write end would
// hold off the end of output. The copies dup2 makes in spawn lack the flag, so the child keeps
// just its standard streams.
rt::Expected<Pipe, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return rt::unexpected(std::string("pipe: ") + std::strerror(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// The child's ends of its standard streams; -1 leaves the test's own.
struct Stdio {
  int in = -1;
  int out = -1;
  int err = -1;
};

// Starts `argv` as the leader of a new process group, with SIGPIPE back at its default.
rt::Expected<pid_t, std::string> spawn(const std::vector<std::string>& argv, const ChildOptions& options,
                                       Stdio stdio) {
  if (argv.empty()) return rt::unexpected(std::string("no program"));
  std::vector<std::string> full;
  // With netns "blue" and argv {"cat", "f"} the command becomes: ip netns exec blue cat f.
  if (!options.netns.empty()) full = {"ip", "netns", "exec", options.netns};
  full.insert(full.end(), argv.begin(), argv.end());
  // posix_spawnp wants a null-terminated array of char*; these point into the strings of `full`,
  // which must not change until the call is done.
  std::vector<char*> args;
  for (auto& arg : full) args.push_back(arg.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int targets[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
  const int sources[] = {stdio.in, stdio.out, stdio.err};
  for (int i = 0; i < 3; ++i) {
    if (sources[i] >= 0) posix_spawn_file_actions_adddup2(&actions, sources[i], targets[i]);
  }
  if (!options.directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.directory.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // An ignored signal stays ignored across exec, and ChildProcess::start ignores SIGPIPE in the
  // test, so the child needs it reset here.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawnp returns the error number itself rather than setting errno.
  if (spawned != 0) return rt::unexpected("cannot run " + full.front() + ": " + std::strerror(spawned));
  return pid;
}

int wait_for_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

rt::Expected<std::unique_ptr<ChildProcess>, std::string> ChildProcess::start(const std::vector<std::string>& argv,
                                                                             const ChildOptions& options) {
  // A child that stops reading must not take the test down with SIGPIPE on the next write_line.
  static const bool sigpipe_ignored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)sigpipe_ignored;
  auto input = make_pipe();
  if (!input) return rt::unexpected(input.error());
  auto output = make_pipe();
  if (!output) return rt::unexpected(output.error());
  auto pid = spawn(argv, options, {input->read.get(), output->write.get(), -1});
  if (!pid) return rt::unexpected(pid.error());
  // The two released ends now belong to the ChildProcess. The child's ends close here with the
  // locals; if our copy of its output end stayed open, fill would never see the end of output.
  return std::unique_ptr<ChildProcess>(new ChildProcess(*pid, input->write.release(), output->read.release()));
}

rt::Expected<std::unique_ptr<ChildProcess>, std::string> ChildProcess::start_and_wait(const std::vector<std::string>& argv,
                                                                                      const std::string& netns,
                                                                                      const std::string& ready) {
  auto child = start(argv, {.netns = netns});
  if (!child) return rt::unexpected(child.error());
  // Lines up to and including the matching one are consumed. When none comes, returning the error
  // destroys `child`, which stops the process.
  auto line = (*child)->wait_for_line([&](const std::string& l) { return l.find(ready) != std::string::npos; },
                                      Clock::now() + std::chrono::seconds(30));
  if (!line) return rt::unexpected(argv[0] + " never printed \"" + ready + "\"");
  return std::move(*child);
}

ChildProcess::~ChildProcess() {
  stop();
  ::close(output_);
}

bool ChildProcess::fill(Clock::time_point deadline) {
  for (;;) {
    // A passed deadline gives a negative value, clamped to 0 below: poll then just checks, where a
    // negative timeout would wait without limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd waiting{output_, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[4096];
    const ssize_t got = ::read(output_, chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR) continue;
    // A hang-up also wakes poll, and read then returns 0: the output has ended.
    if (got <= 0) return false;
    buffered_.append(chunk, static_cast<size_t>(got));
    return true;
  }
}

// For "one\ntw" this returns "one" and leaves "tw" in the buffer until its newline arrives.
std::optional<std::string> ChildProcess::take_line() {
  const auto newline = buffered_.find('\n');
  if (newline == std::string::npos) return std::nullopt;
  std::string line = buffered_.substr(0, newline);
  buffered_.erase(0, newline + 1);
  return line;
}

// Buffered lines come first, so one is returned even when the deadline has already passed.
std::optional<std::string> ChildProcess::read_line(Clock::time_point deadline) {
  for (;;) {
    if (auto line = take_line()) return line;
    if (!fill(deadline)) return std::nullopt;
  }
}

std::optional<std::string> ChildProcess::wait_for_line(const std::function<bool(const std::string&)>& match,
                                                       Clock::time_point deadline) {
  for (;;) {
    auto line = read_line(deadline);
    if (!line || match(*line)) return line;
  }
}

std::vector<std::string> ChildProcess::available_lines() {
  while (fill(Clock::now())) {
  }
  std::vector<std::string> lines;
  while (auto line = take_line()) lines.push_back(std::move(*line));
  return lines;
}

bool ChildProcess::write_line(std::string_view line) {
  if (input_ < 0) return false;
  std::string text(line);
  text += '\n';
  for (size_t sent = 0; sent < text.size();) {
    // A pipe may take part of the text, hence the loop. If the reader is gone the write fails with
    // EPIPE, since start ignores SIGPIPE.
    const ssize_t wrote = ::write(input_, text.data() + sent, text.size() - sent);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    sent += static_cast<size_t>(wrote);
  }
  return true;
}

void ChildProcess::close_input() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
  // Once the child is reaped its pid may be reused, so nothing may be signalled after that.
  if (reaped_) return;
  close_input();
  ::kill(-pid_, SIGTERM);
  // With WNOHANG, waitpid returns 0 while the child runs; when it returns the pid, this very call
  // has reaped it, so wait_for_exit is needed only after SIGKILL.
  const bool ended = eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) != 0; }, grace);
  if (!ended) {
    ::kill(-pid_, SIGKILL);
    wait_for_exit(pid_);
  }
  reaped_ = true;
}

rt::Expected<ProcessResult, std::string> run_process(const std::vector<std::string>& argv,
                                                     std::chrono::milliseconds deadline) {
  auto out = make_pipe();
  if (!out) return rt::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return rt::unexpected(err.error());
  auto pid = spawn(argv, {}, {-1, out->write.get(), err->write.get()});
  if (!pid) return rt::unexpected(pid.error());
  // Our copies of the write ends must go, or the reads below would never reach the end.
  out->write.reset();
  err->write.reset();

  ProcessResult result;
  const auto until = Clock::now() + deadline;
  bool timed_out = false;
  // Both pipes are drained together: a program blocked on a full stderr pipe would never finish
  // its stdout.
  while (out->read.get() >= 0 || err->read.get() >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    // poll skips negative descriptors, so an end already reset needs no special case.
    pollfd fds[2] = {{out->read.get(), POLLIN, 0}, {err->read.get(), POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    Fd* ends[2] = {&out->read, &err->read};
    std::string* sinks[2] = {&result.out, &result.err};
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const auto n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ends[i]->reset();
      }
    }
  }
  if (timed_out) ::kill(-*pid, SIGKILL);
  const int status = wait_for_exit(*pid);
  if (timed_out) return rt::unexpected(argv[0] + " did not end in time");
  // exit(3) gives exited true and exit_code 3; death by SIGKILL gives exited false, exit_code 0
  // and signal 9.
  result.exited = WIFEXITED(status);
  result.exit_code = result.exited ? WEXITSTATUS(status) : 0;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result;
}

}  // namespace test_support
