/*
 * Holds the process-wide logger and turns enabled messages into finished lines for a writer.
 * Installation takes a mutex and publishes the logger through an atomic pointer, which logging
 * threads read without locking. A log call first meets the cheap global level, then the per-target
 * filter, and only then is its line formatted and written. Until a logger is installed, the
 * pointer is null and calls do nothing.
 */
#include "runtime/log/logger.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include <fmt/chrono.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace rt::log {
namespace {

std::mutex g_install_mutex;
std::shared_ptr<Logger> g_logger;         // written once under g_install_mutex
// Lock-free view of g_logger for readers; it stays valid because g_logger is not replaced once
// set.
std::atomic<Logger*> g_logger_raw{nullptr};

// The line arrives filtered and formatted, so the pattern is the bare text and the spdlog level
// lets everything through. Lines all go out as info, their real level being part of the text
// already. Passing the line as an argument to "{}" keeps braces in it from being read as format
// fields.
LineWriter stdout_writer() {
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  auto out = std::make_shared<spdlog::logger>("p2p", sink);
  out->set_pattern("%v");
  out->set_level(spdlog::level::trace);
  out->flush_on(spdlog::level::trace);
  return [out](Level, std::string_view, std::string_view line) { out->info("{}", line); };
}

}  // namespace

namespace detail {
std::atomic<unsigned char> g_most_verbose{static_cast<unsigned char>(Level::Off)};

bool target_enabled(Level level, std::string_view target) {
  Logger* logger = g_logger_raw.load(std::memory_order_acquire);
  return logger != nullptr && logger->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (Logger* logger = g_logger_raw.load(std::memory_order_acquire)) logger->log(level, target, message, fields);
}
}  // namespace detail

std::string render_duration(std::chrono::nanoseconds duration) {
  struct Unit {
    int64_t nanos;
    const char* suffix;
  };
  // Largest first, because the loop stops at the first unit that fits.
  static constexpr Unit units[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}, {1, "ns"}};
  int64_t count = duration.count();
  std::string sign = count < 0 ? "-" : "";
  // Negated as unsigned because the lowest int64_t has no positive counterpart.
  uint64_t magnitude = count < 0 ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  for (const auto& unit : units) {
    uint64_t size = static_cast<uint64_t>(unit.nanos);
    // The nanosecond unit accepts any magnitude, so zero ends here as "0ns".
    if (magnitude < size && size != 1) continue;
    std::string text = sign + std::to_string(magnitude / size);
    // Up to nine decimals of the unit, trailing zeros dropped.
    if (uint64_t rest = magnitude % size; rest != 0) {
      // Adding size puts a 1 in front that preserves leading zeros: for 1'050'000'000 ns, rest is
      // 50'000'000, the sum reads "1050000000", the digits are "050000000", and trimming gives
      // "1.05s".
      std::string digits = std::to_string(size + rest).substr(1);
      digits.erase(digits.find_last_not_of('0') + 1);
      text += '.' + digits;
    }
    return text + unit.suffix;
  }
  return "0ns";
}

Logger::Logger(Filter filter, LineWriter writer) : filter_(std::move(filter)), writer_(std::move(writer)) {}

Logger::Logger(Filter filter) : Logger(std::move(filter), stdout_writer()) {}

void Logger::log(Level level, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields) {
  // Checked here too, for callers that reach the logger without the macros.
  if (!enabled(level, target)) return;
  writer_(level, target, format_line(level, target, message, fields));
}

std::string Logger::format_line(Level level, std::string_view target, std::string_view message,
                                std::initializer_list<Field> fields) {
  auto now = std::chrono::system_clock::now();
  // Only the part below one second; it shares a clock reading with the whole seconds, so the two
  // can't disagree.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::string line = fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z {:>5} {}: {}",
                                 fmt::gmtime(std::chrono::system_clock::to_time_t(now)), micros,
                                 level_name(level), target, message);
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    line += f.value;
  }
  return line;
}

Expected<void, FilterError> install_global_stdout(std::string_view directives) {
  auto filter = Filter::parse(directives);
  if (!filter) return unexpected(std::move(filter.error()));
  install_global(std::make_shared<Logger>(std::move(*filter)));
  return {};
}

bool install_global(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(g_install_mutex);
  // Tested under the lock, so one of two racing callers wins. A null logger is refused and leaves
  // the slot free for a later call.
  if (g_logger || !logger) return false;
  g_logger = std::move(logger);
  // Release pairs with the acquire loads, so a thread that sees the pointer also sees the finished
  // logger. The level that follows can be relaxed: it is only a first gate, and target_enabled
  // still checks the pointer for null.
  g_logger_raw.store(g_logger.get(), std::memory_order_release);
  detail::g_most_verbose.store(static_cast<unsigned char>(g_logger->most_verbose()), std::memory_order_relaxed);
  return true;
}

Logger* global() { return g_logger_raw.load(std::memory_order_acquire); }

}  // namespace rt::log
