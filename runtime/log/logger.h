#pragma once
// The structured logger of the networking code: a target, a level, a message and named fields.
// Use the P2P_* macros: they test the level before any argument is evaluated, so a filtered-out
// line costs one atomic load and a branch.
#include <atomic>
#include <chrono>
#include <concepts>
#include <functional>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "runtime/log/filter.h"

namespace rt::log {

// A named field, its value already rendered as text (rendering happens only for enabled lines).
struct Field {
  std::string_view name;
  std::string value;
};

// Durations print in the largest unit that keeps them readable: "1s", "1.5s", "250ms", "20µs", "7ns".
std::string render_duration(std::chrono::nanoseconds duration);

template <class T>
std::string render(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(value));
  } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(value); }) {
    return render_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(value));
  } else if constexpr (requires { { describe(value) } -> std::convertible_to<std::string_view>; }) {
    return std::string(std::string_view(describe(value)));
  } else if constexpr (requires { { value.to_string() } -> std::convertible_to<std::string>; }) {
    return value.to_string();
  } else if constexpr (fmt::is_formattable<T>::value) {
    return fmt::format("{}", value);
  } else {
    std::ostringstream out;
    out << value;
    return out.str();
  }
}

template <class T>
Field field(std::string_view name, const T& value) {
  return Field{name, render(value)};
}

// Writes one finished line; the default writes to standard output.
using LineWriter = std::function<void(Level, std::string_view target, std::string_view line)>;

// A filter plus a writer. Any thread; the writer is called under the logger's own serialisation.
class Logger {
 public:
  Logger(Filter filter, LineWriter writer);
  // A logger that writes to standard output.
  explicit Logger(Filter filter);

  bool enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }
  Level most_verbose() const { return filter_.most_verbose(); }
  void log(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields);

  // The line format: "<UTC time> <LEVEL> <target>: <message> name=value ...".
  static std::string format_line(Level level, std::string_view target, std::string_view message,
                                 std::initializer_list<Field> fields);

 private:
  Filter filter_;
  LineWriter writer_;
};

// Installs the process-wide logger. Only the first call succeeds; later calls return false and leave
// the installed logger in place.
bool install_global(std::shared_ptr<Logger> logger);
// Installs, as install_global does, a logger that writes to standard output what `directives` let
// through; fails, installing nothing, when the directives do not parse.
Expected<void, FilterError> install_global_stdout(std::string_view directives);
// The installed logger, or null. Any thread.
Logger* global();

namespace detail {
extern std::atomic<unsigned char> g_most_verbose;  // Level::Off until a logger is installed
inline bool level_may_pass(Level level) {
  return static_cast<unsigned char>(level) >= g_most_verbose.load(std::memory_order_relaxed);
}
bool target_enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields);
}  // namespace detail

}  // namespace rt::log

#define P2P_LOG(level, target, message, ...)                                                   \
  do {                                                                                        \
    if (::rt::log::detail::level_may_pass(level) && ::rt::log::detail::target_enabled(level, target)) { \
      using ::rt::log::field;                                                                 \
      ::rt::log::detail::emit(level, target, message, {__VA_ARGS__});                         \
    }                                                                                         \
  } while (0)

#define P2P_TRACE(target, message, ...) P2P_LOG(::rt::log::Level::Trace, target, message, ##__VA_ARGS__)
#define P2P_DEBUG(target, message, ...) P2P_LOG(::rt::log::Level::Debug, target, message, ##__VA_ARGS__)
#define P2P_INFO(target, message, ...) P2P_LOG(::rt::log::Level::Info, target, message, ##__VA_ARGS__)
#define P2P_WARN(target, message, ...) P2P_LOG(::rt::log::Level::Warn, target, message, ##__VA_ARGS__)
#define P2P_ERROR(target, message, ...) P2P_LOG(::rt::log::Level::Error, target, message, ##__VA_ARGS__)
