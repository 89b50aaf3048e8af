#pragma once
// A real js-libp2p node (one of the scripts in tests/interop, run with node) as a child process: it
// takes commands as lines on its standard input and prints one JSON event per line
// ({"event": "ready", ...}).
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"

namespace test_support {

// tests/interop: the scripts and their installed node_modules.
std::filesystem::path interop_dir();

// Keeps every event the peer printed. One thread (the test's).
class JsPeer {
 public:
  // Why a js peer cannot run here (node missing, or `package` not installed under interop_dir()), or
  // nothing when it can. An empty `package` checks node only.
  static std::optional<std::string> unavailable(const std::string& package = {});

  // Starts `node <script> <args...>` in interop_dir().
  static rt::Expected<std::unique_ptr<JsPeer>, std::string> start(const std::string& script,
                                                                  const std::vector<std::string>& args = {},
                                                                  ChildOptions options = {});

  // Sends one command line.
  bool send(const std::string& line) { return process_->write_line(line); }

  // The next event named `name` after the last one returned by next (events in between are passed
  // over), or nothing once `deadline` passed.
  std::optional<nlohmann::json> next(const std::string& name, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    return next_of({name}, deadline);
  }
  // As next, for the first event named any of `names`.
  std::optional<nlohmann::json> next_of(const std::vector<std::string>& names,
                                        std::chrono::milliseconds deadline = std::chrono::seconds(30));

  // Reads what the peer printed so far, without waiting; returns every event seen until now.
  const std::vector<nlohmann::json>& poll();
  // The events named `name` seen so far.
  std::vector<nlohmann::json> events(const std::string& name);

  ChildProcess& process() { return *process_; }

 private:
  explicit JsPeer(std::unique_ptr<ChildProcess> process) : process_(std::move(process)) {}
  void record(const std::string& line);

  std::unique_ptr<ChildProcess> process_;
  std::vector<nlohmann::json> events_;
  size_t next_unread_ = 0;  // index into events_ where next() continues
};

}  // namespace test_support
