#pragma once
// Filter directives of the "log-config" form: comma-separated `target=level` or a bare level.
#include <string>
#include <string_view>
#include <vector>

#include "runtime/expected.h"

namespace rt::log {

enum class Level : unsigned char { Trace = 0, Debug, Info, Warn, Error, Off };

std::string_view level_name(Level level);

// A directive that does not parse: its kind and the directive as written.
struct FilterError {
  enum class Kind {
    UnknownLevel,  // the level (bare or after '=') is none of the level names
    EmptyTarget,   // nothing before the '='
  } kind;
  std::string directive;
};
// Display text: invalid log directive: "<directive>".
std::string describe(const FilterError& error);

// A parsed directive list. A `target=level` directive covers that target and its `::` descendants;
// the longest matching target wins; a bare level covers every target that no directive names.
// Targets that nothing covers are off. Immutable after parsing: any thread.
class Filter {
 public:
  // Parses e.g. "info", "p2p=debug", "warn,p2p::swarm=trace". Levels: trace, debug, info, warn,
  // error, off (any case). Empty directives between commas are ignored.
  static Expected<Filter, FilterError> parse(std::string_view directives);

  // Like parse(), but skips invalid directives instead of refusing the whole text, for settings that
  // must not stop a start. `ignored` lists the skipped directives, so that the caller can report them.
  struct Lenient;
  static Lenient parse_lenient(std::string_view directives);

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive lets through (Off when nothing is enabled).
  Level most_verbose() const;

 private:
  struct Directive {
    std::string target;
    Level level;
  };
  Level level_for(std::string_view target) const;

  static Expected<Filter, FilterError> parse_with(std::string_view directives, std::vector<std::string>* ignored);

  std::vector<Directive> directives_;  // longest target first
  Level fallback_ = Level::Off;
};

struct Filter::Lenient {
  Filter filter;
  std::vector<std::string> ignored;
};

}  // namespace rt::log
