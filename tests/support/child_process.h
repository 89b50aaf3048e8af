#pragma once
// Child processes for tests: a long-running one talked to through its standard input and output
// (optionally inside a network namespace), and a program run to its end with its output collected.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/expected.h"

namespace test_support {

using Clock = std::chrono::steady_clock;

// Where a child runs.
struct ChildOptions {
  std::string netns;                // inside this network namespace (through `ip netns exec`) when set
  std::filesystem::path directory;  // its working directory; the test's own when empty
};

// A running child with its standard input and output on pipes; its standard error goes to the test's.
// It leads its own process group, so stopping it also ends what it started (`ip netns exec`, `sh -c`).
// Destroying it stops it. One thread (the test's).
class ChildProcess {
 public:
  // Starts `argv`; argv[0] is looked up in PATH unless it holds a '/'.
  static rt::Expected<std::unique_ptr<ChildProcess>, std::string> start(const std::vector<std::string>& argv,
                                                                        const ChildOptions& options = {});
  // Starts `argv` in namespace `netns` and waits up to 30 s for an output line containing `ready`.
  static rt::Expected<std::unique_ptr<ChildProcess>, std::string> start_and_wait(const std::vector<std::string>& argv,
                                                                                 const std::string& netns,
                                                                                 const std::string& ready);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of standard output, or nothing when the deadline passes or the output ended.
  std::optional<std::string> read_line(Clock::time_point deadline);
  // The next line that satisfies `match` (earlier lines are passed over), or nothing as read_line.
  std::optional<std::string> wait_for_line(const std::function<bool(const std::string&)>& match,
                                           Clock::time_point deadline);
  // The complete lines printed since the last read, without waiting.
  std::vector<std::string> available_lines();

  // Writes `line` and a newline to its standard input; false once the child no longer reads it.
  bool write_line(std::string_view line);
  // Closes its standard input; a peer that reads it sees the end.
  void close_input();
  // Closes its input, sends SIGTERM to its process group, waits up to `grace` and then sends SIGKILL;
  // reaps it. Only ever signals the group of the pid it started. A second call does nothing.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  ChildProcess(pid_t pid, int input, int output) : pid_(pid), input_(input), output_(output) {}
  // Reads what is there (waiting until `deadline` for the first bytes); false at the end of output.
  bool fill(Clock::time_point deadline);
  std::optional<std::string> take_line();

  pid_t pid_;
  int input_;
  int output_;
  bool reaped_ = false;
  std::string buffered_;
};

struct ProcessResult {
  bool exited = false;  // ended by exit (exit_code valid) rather than by a signal (signal valid)
  int exit_code = 0;
  int signal = 0;
  std::string out;
  std::string err;
};

// Runs `argv` to its end with stdout and stderr collected. A program still running after `deadline` is
// killed and reported as an error.
rt::Expected<ProcessResult, std::string> run_process(const std::vector<std::string>& argv,
                                                     std::chrono::milliseconds deadline);

}  // namespace test_support
