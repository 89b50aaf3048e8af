#pragma once
// Runs a program to its end and collects what it wrote, for tests of the built executable.
#include <chrono>
#include <string>
#include <vector>

#include "runtime/expected.h"

namespace quenda::testing {

struct ProcessResult {
  bool exited = false;  // ended by exit (exit_code valid) rather than by a signal (signal valid)
  int exit_code = 0;
  int signal = 0;
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] is the program's path) with stdout and stderr captured. A program still running
// at `deadline` is killed and reported as an error.
rt::Expected<ProcessResult, std::string> run_process(const std::vector<std::string>& argv,
                                                     std::chrono::milliseconds deadline);

}  // namespace quenda::testing
