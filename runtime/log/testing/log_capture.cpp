/*
 * Routes the process-wide logger into a vector in memory and answers questions about it. The
 * installed logger's writer calls append(), which stores each line under the mutex and then wakes
 * waiting threads; the queries take the same mutex, scan from a given position and hand out copies
 * or plain numbers, so results stay valid while other threads go on logging. install() has to come
 * before any other logger is installed.
 */
#include "runtime/log/testing/log_capture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "runtime/log/logger.h"

namespace rt::log::testing {
namespace {

// Being noreturn, it lets install() use the filter right after the failed case without another
// branch.
[[noreturn]] void stop_binary(const std::string& reason) {
  std::fprintf(stderr, "log capture: %s\n", reason.c_str());
  std::abort();
}

bool contains(const std::string& line, std::string_view part) { return line.find(part) != std::string::npos; }

}  // namespace

LogCapture& LogCapture::install(std::string_view directives) {
  struct Installed {
    LogCapture* capture;
    std::string directives;
  };
  // A function-local static is initialised once, and threads calling at the same time wait for it.
  // The directives are kept as a string because the caller's view may not outlive the call.
  static const Installed installed = [directives] {
    auto filter = Filter::parse(directives);
    if (!filter) stop_binary("directives \"" + std::string(directives) + "\": " + describe(filter.error()));
    // Never destroyed: threads that outlive the tests may still log.
    auto* capture = new LogCapture();
    auto logger = std::make_shared<Logger>(
        std::move(*filter),
        [capture](Level level, std::string_view target, std::string_view text) { capture->append(level, target, text); });
    if (!install_global(std::move(logger))) stop_binary("another logger was installed first");
    return Installed{capture, std::string(directives)};
  }();
  // Compares the text, not its meaning: the same directives in another order count as different.
  if (directives != installed.directives)
    stop_binary("installed with \"" + installed.directives + "\", asked again with \"" + std::string(directives) +
                "\"");
  return *installed.capture;
}

void LogCapture::append(Level level, std::string_view target, std::string_view text) {
  {
    std::lock_guard lock(mutex_);
    lines_.push_back(Line{level, std::string(target), std::string(text)});
  }
  // Notified after the lock is released, so a woken thread need not wait for the mutex. No wake-up
  // is lost, because the line was added under the mutex that the waiter holds while it checks.
  appended_.notify_all();
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  // Positions taken earlier no longer fit: after a mark of 5 and a clear, the next three lines sit
  // at 0 to 2 and a search from 5 misses them.
  lines_.clear();
}

size_t LogCapture::mark() const {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

std::vector<std::string> LogCapture::lines(Level level, std::string_view target, size_t from) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> found;
  const std::string prefix = std::string(target) + ": ";
  for (size_t i = from; i < lines_.size(); ++i) {
    const Line& line = lines_[i];
    if (line.level != level || line.target != target) continue;
    // Cuts off time, level and target: "... DEBUG rt::capture: kept n=1" yields "kept n=1".
    const size_t at = line.text.find(prefix);
    if (at != std::string::npos) found.push_back(line.text.substr(at + prefix.size()));
  }
  return found;
}

size_t LogCapture::count(std::string_view target, size_t from) const {
  std::lock_guard lock(mutex_);
  size_t counted = 0;
  for (size_t i = from; i < lines_.size(); ++i) counted += lines_[i].target == target;
  return counted;
}

std::vector<std::string> LogCapture::containing(std::initializer_list<std::string_view> parts, size_t from) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> found;
  for (size_t i = from; i < lines_.size(); ++i) {
    const std::string& text = lines_[i].text;
    // With no parts, all_of is true and every line from `from` on is returned.
    if (std::all_of(parts.begin(), parts.end(), [&](std::string_view part) { return contains(text, part); }))
      found.push_back(text);
  }
  return found;
}

std::optional<size_t> LogCapture::find(std::string_view text, size_t from) const {
  std::lock_guard lock(mutex_);
  for (size_t i = from; i < lines_.size(); ++i)
    if (contains(lines_[i].text, text)) return i;
  return std::nullopt;
}

std::optional<std::string> LogCapture::wait_for_any(std::initializer_list<std::string_view> texts, size_t from,
                                                    std::chrono::steady_clock::duration deadline) const {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  size_t next = from;  // lines before it were already looked at
  // The condition is checked before the first sleep, so a line that is already there returns at
  // once. `deadline` limits the whole wait, however many unrelated lines wake it.
  appended_.wait_for(lock, deadline, [&] {
    for (; next < lines_.size(); ++next) {
      const std::string& text = lines_[next].text;
      if (std::any_of(texts.begin(), texts.end(), [&](std::string_view part) { return contains(text, part); })) {
        found = text;
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace rt::log::testing
