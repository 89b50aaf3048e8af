#pragma once
// Test support: keeps the log lines of the "p2p" targets so that a test can check what a module logged.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/log/logger.h"

namespace p2p::testing {

// Installs, on first use in the process, a process-wide logger that records every level of the "p2p"
// targets. All captures share one record, which each new capture empties. Any thread.
class LogCapture {
 public:
  LogCapture() {
    std::lock_guard lock(record().mutex);
    record().lines.clear();
  }

  // The lines of `level` and `target` since this capture began, each as its message and fields
  // ("mDNS discovery peer=... addr=..."), oldest first.
  std::vector<std::string> lines(rt::log::Level level, std::string_view target) const {
    std::lock_guard lock(record().mutex);
    std::vector<std::string> found;
    const std::string prefix = std::string(target) + ": ";
    for (const auto& line : record().lines) {
      if (line.level != level || line.target != target) continue;
      const size_t at = line.text.find(prefix);
      if (at != std::string::npos) found.push_back(line.text.substr(at + prefix.size()));
    }
    return found;
  }

  // Every line of `target` since this capture began, at any level.
  size_t count(std::string_view target) const {
    std::lock_guard lock(record().mutex);
    size_t count = 0;
    for (const auto& line : record().lines) count += line.target == target;
    return count;
  }

 private:
  struct Line {
    rt::log::Level level;
    std::string target;
    std::string text;
  };
  struct Record {
    std::mutex mutex;
    std::vector<Line> lines;
  };

  static Record& record() {
    static Record& installed = []() -> Record& {
      static Record shared;
      auto logger = std::make_shared<rt::log::Logger>(
          *rt::log::Filter::parse("p2p=trace"), [](rt::log::Level level, std::string_view target, std::string_view text) {
            std::lock_guard lock(shared.mutex);
            shared.lines.push_back(Line{level, std::string(target), std::string(text)});
          });
      rt::log::install_global(std::move(logger));
      return shared;
    }();
    return installed;
  }
};

}  // namespace p2p::testing
