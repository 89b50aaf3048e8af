/*
 * Turns directive text into a list of targets with levels plus one fallback level, then answers
 * level queries from it. Strict and lenient parsing share one loop and differ only in whether a
 * list for rejected items is passed in. The list is sorted once, longest target first, after
 * parsing; lookups depend on that order because they stop at the first target that covers the
 * name.
 */
#include "runtime/log/filter.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

namespace rt::log {
namespace {

// Same order as Level, since parse_level casts the index to it, and in lower case, since only the
// input is lowered.
constexpr std::array<std::string_view, 6> LEVEL_NAMES = {"trace", "debug", "info", "warn", "error", "off"};

// Narrows the view without copying. The casts matter because std::isspace is undefined for
// negative char values.
std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Writes level only on success. Lengths must match, so "warning" is not taken for "warn".
bool parse_level(std::string_view text, Level& level) {
  for (size_t i = 0; i < LEVEL_NAMES.size(); ++i) {
    const auto& name = LEVEL_NAMES[i];
    if (text.size() == name.size() &&
        std::equal(text.begin(), text.end(), name.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
      level = static_cast<Level>(i);
      return true;
    }
  }
  return false;
}

bool covers(std::string_view directive_target, std::string_view target) {
  if (!target.starts_with(directive_target)) return false;
  // After the prefix "p2p", "p2p::swarm" leaves "::swarm" and is covered; "p2pfoo" leaves "foo"
  // and is not.
  return target.size() == directive_target.size() || target.substr(directive_target.size()).starts_with("::");
}

}  // namespace

std::string_view level_name(Level level) {
  static constexpr std::array<std::string_view, 6> upper = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "OFF"};
  return upper[static_cast<size_t>(level)];
}

std::string describe(const FilterError& error) { return "invalid log directive: \"" + error.directive + "\""; }

Expected<Filter, FilterError> Filter::parse(std::string_view directives) { return parse_with(directives, nullptr); }

Filter::Lenient Filter::parse_lenient(std::string_view directives) {
  Lenient result;
  // Dereferenced unchecked: parse_with returns an error only when it has no list to collect into.
  result.filter = *parse_with(directives, &result.ignored);
  return result;
}

Expected<Filter, FilterError> Filter::parse_with(std::string_view directives, std::vector<std::string>* ignored) {
  Filter filter;
  while (!directives.empty()) {
    size_t comma = directives.find(',');
    std::string_view item = trim(directives.substr(0, comma));
    // The last item has no comma; npos + 1 would wrap to 0 and parse the same text forever.
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (item.empty()) continue;

    // Splits at the first '=', so "a=b=c" has the level text "b=c" and is refused.
    size_t eq = item.find('=');
    Level level;
    std::optional<FilterError::Kind> invalid;
    std::string_view target;
    if (eq == std::string_view::npos) {
      if (!parse_level(item, level)) invalid = FilterError::Kind::UnknownLevel;
    } else {
      target = trim(item.substr(0, eq));
      if (target.empty()) {
        invalid = FilterError::Kind::EmptyTarget;
      } else if (!parse_level(trim(item.substr(eq + 1)), level)) {
        invalid = FilterError::Kind::UnknownLevel;
      }
    }
    if (invalid) {
      if (ignored == nullptr) return unexpected(FilterError{*invalid, std::string(item)});
      ignored->emplace_back(item);
      continue;
    }
    // Only a bare level gets here with an empty target, as "=debug" was rejected above.
    if (target.empty()) {
      filter.fallback_ = level;
      continue;
    }
    // A repeated target is overwritten in place, so the later level counts.
    auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                             [&](const Directive& d) { return d.target == target; });
    if (same != filter.directives_.end()) {
      same->level = level;
    } else {
      filter.directives_.push_back({std::string(target), level});
    }
  }
  // When two different targets cover the same name, one is a prefix of the other, so the longer is
  // the more specific.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

Level Filter::level_for(std::string_view target) const {
  for (const auto& d : directives_) {
    if (covers(d.target, target)) return d.level;
  }
  return fallback_;
}

bool Filter::enabled(Level level, std::string_view target) const {
  // Off is the highest value and would otherwise pass every threshold.
  return level != Level::Off && level >= level_for(target);
}

Level Filter::most_verbose() const {
  Level most = fallback_;
  // Lower values are more verbose: "warn,p2p::swarm=trace" gives Trace.
  for (const auto& d : directives_) most = std::min(most, d.level);
  return most;
}

}  // namespace rt::log
