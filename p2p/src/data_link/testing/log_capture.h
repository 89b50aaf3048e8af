#pragma once
// Test support: records the process-wide logger's lines (data link targets, every level).
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/log/logger.h"

namespace p2p::data_link::testing {

// Any thread; internally locked. The logger is installed once per process, on first use.
class LogCapture {
 public:
  static LogCapture& instance() {
    static LogCapture* capture = [] {
      auto* made = new LogCapture();
      rt::log::install_global(std::make_shared<rt::log::Logger>(
          *rt::log::Filter::parse("p2p::data_link=trace"),
          [made](rt::log::Level, std::string_view target, std::string_view line) {
            std::lock_guard lock(made->mutex_);
            made->lines_.push_back(std::string(target) + " | " + std::string(line));
          }));
      return made;
    }();
    return *capture;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // Lines that contain every one of `parts`.
  std::vector<std::string> matching(std::initializer_list<std::string_view> parts) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& line : lines_) {
      if (std::all_of(parts.begin(), parts.end(), [&](std::string_view part) { return line.find(part) != std::string::npos; }))
        found.push_back(line);
    }
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace p2p::data_link::testing
