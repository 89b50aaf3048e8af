#pragma once
// Test support: the process-wide logger replaced by a record of every line it lets through, so that a
// test can check what the code logged and wait for a line that another thread is about to write.
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/log/filter.h"

namespace rt::log::testing {

// The lines logged in this process, oldest first; positions count from the last clear(). Any thread;
// internally locked.
class LogCapture {
 public:
  // The capture of this process. The first call installs it as the global logger with `directives`;
  // later calls return it unchanged and must name the same directives. A test binary whose directives
  // do not parse, that names two different ones, or that installed another logger first is stopped with
  // the reason on standard error: its log checks could never pass.
  static LogCapture& install(std::string_view directives);

  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Forgets every line so far.
  void clear();
  // The position after the newest line: where the lines a test is about to cause will start.
  size_t mark() const;

  // The lines of exactly `level` and `target` from `from` on, each as its message and fields
  // ("mDNS discovery peer=... addr=...").
  std::vector<std::string> lines(Level level, std::string_view target, size_t from = 0) const;
  // How many lines of `target`, at any level, from `from` on.
  size_t count(std::string_view target, size_t from = 0) const;
  // The whole lines ("<time> <LEVEL> <target>: <message> <fields>") from `from` on that contain every
  // one of `parts`.
  std::vector<std::string> containing(std::initializer_list<std::string_view> parts, size_t from = 0) const;
  // The position of the first line from `from` on that contains `text`.
  std::optional<size_t> find(std::string_view text, size_t from = 0) const;

  // Waits until a line from `from` on contains any of `texts`; that line, or nothing once `deadline`
  // passed.
  std::optional<std::string> wait_for_any(
      std::initializer_list<std::string_view> texts, size_t from = 0,
      std::chrono::steady_clock::duration deadline = std::chrono::seconds(20)) const;
  std::optional<std::string> wait_for(std::string_view text, size_t from = 0,
                                      std::chrono::steady_clock::duration deadline = std::chrono::seconds(20)) const {
    return wait_for_any({text}, from, deadline);
  }

 private:
  struct Line {
    Level level;
    std::string target;
    std::string text;  // as formatted by the logger
  };

  LogCapture() = default;
  void append(Level level, std::string_view target, std::string_view text);

  mutable std::mutex mutex_;
  mutable std::condition_variable appended_;
  std::vector<Line> lines_;
};

}  // namespace rt::log::testing
