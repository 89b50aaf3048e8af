#include "runtime/log/filter.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace rt::log {
namespace {

TEST(FilterTest, DirectivesDecidePerTargetAndLevel) {
  struct Case {
    const char* directives;
    const char* target;
    Level level;
    bool enabled;
  };
  const Case cases[] = {
      // A bare level covers every target.
      {"info", "p2p::swarm", Level::Info, true},
      {"info", "p2p::swarm", Level::Debug, false},
      {"info", "anything", Level::Error, true},
      {"INFO", "p2p", Level::Info, true},
      {"trace", "p2p", Level::Trace, true},
      {"off", "p2p", Level::Error, false},
      // A target directive covers the target and its `::` descendants, not look-alikes.
      {"p2p=debug", "p2p", Level::Debug, true},
      {"p2p=debug", "p2p::data_link::behaviour", Level::Debug, true},
      {"p2p=debug", "p2p::swarm", Level::Trace, false},
      {"p2p=debug", "p2pfoo", Level::Error, false},
      {"p2p::swarm=trace", "p2p::swarm_blocking", Level::Error, false},
      // Targets that nothing covers are off.
      {"p2p=debug", "other", Level::Error, false},
      // The most specific directive wins, whatever the order.
      {"p2p=warn,p2p::swarm=trace", "p2p::swarm", Level::Trace, true},
      {"p2p::swarm=trace,p2p=warn", "p2p::swarm", Level::Trace, true},
      {"p2p::swarm=trace,p2p=warn", "p2p::group_auth::handler", Level::Info, false},
      {"p2p=trace,p2p::swarm=off", "p2p::swarm", Level::Error, false},
      {"p2p=trace,p2p::swarm=off", "p2p::swarm::inner", Level::Error, false},
      {"info,p2p::swarm=error", "p2p::swarm", Level::Warn, false},
      {"info,p2p::swarm=error", "p2p::data_link", Level::Info, true},
      // The later of two directives for the same target, or of two bare levels, counts.
      {"p2p=error,p2p=debug", "p2p", Level::Debug, true},
      {"debug,warn", "x", Level::Info, false},
      // Spaces and empty entries are tolerated.
      {" p2p = debug , ,", "p2p::swarm", Level::Debug, true},
      // Nothing at all: nothing is logged.
      {"", "p2p", Level::Error, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.directives) + " / " + c.target + " / " + std::string(level_name(c.level)));
    auto filter = Filter::parse(c.directives);
    ASSERT_TRUE(filter.has_value()) << describe(filter.error());
    EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled);
  }
}

TEST(FilterTest, InvalidDirectivesAreRefusedOrSkipped) {
  struct Case {
    const char* directives;
    std::vector<std::string> ignored;
    FilterError::Kind kind;  // of the first invalid directive
  };
  const Case cases[] = {
      {"loud", {"loud"}, FilterError::Kind::UnknownLevel},
      {"p2p=loud", {"p2p=loud"}, FilterError::Kind::UnknownLevel},
      {"=debug", {"=debug"}, FilterError::Kind::EmptyTarget},
      {"p2p=", {"p2p="}, FilterError::Kind::UnknownLevel},
      {"p2p=debug,verbose,warn", {"verbose"}, FilterError::Kind::UnknownLevel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directives);
    auto strict = Filter::parse(c.directives);
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error().kind, c.kind);
    EXPECT_EQ(strict.error().directive, c.ignored.front());
    auto lenient = Filter::parse_lenient(c.directives);
    EXPECT_EQ(lenient.ignored, c.ignored);
  }
  // The valid rest of a partly invalid text still applies.
  auto lenient = Filter::parse_lenient("p2p=debug,verbose,warn");
  EXPECT_TRUE(lenient.filter.enabled(Level::Debug, "p2p::swarm"));
  EXPECT_TRUE(lenient.filter.enabled(Level::Warn, "other"));
  EXPECT_FALSE(lenient.filter.enabled(Level::Info, "other"));
}

TEST(FilterTest, MostVerboseLevelAnyDirectiveAllows) {
  struct Case {
    const char* directives;
    Level most_verbose;
  };
  const Case cases[] = {
      {"info", Level::Info},
      {"warn,p2p::swarm=trace", Level::Trace},
      {"p2p=debug", Level::Debug},
      {"", Level::Off},
      {"off,p2p=off", Level::Off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directives);
    EXPECT_EQ(Filter::parse(c.directives)->most_verbose(), c.most_verbose);
  }
}

}  // namespace
}  // namespace rt::log
