/*
 * Exercises the logger from the rendering of single fields, through the layout of a whole line, to
 * the filter that decides what reaches the writer. Tests that read lines back give the logger a
 * writer that appends to a shared vector; one test lets the default writer print and captures
 * standard output instead. The process-wide logger starts out absent and cannot be replaced once
 * set, so the test that installs it must be the first in its process to do so.
 */
#include "runtime/log/logger.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace rt::log {
namespace {

struct Line {
  Level level;
  std::string target;
  std::string text;
};

// A logger that keeps its lines instead of printing them.
std::shared_ptr<Logger> recording_logger(const char* directives, std::shared_ptr<std::vector<Line>> lines) {
  // The writer holds its own reference to `lines`, so the vector lives as long as the logger.
  // Target and text arrive as views and are copied into strings that stay valid after the call.
  // The directives must parse, since the result is dereferenced directly.
  return std::make_shared<Logger>(*Filter::parse(directives), [lines](Level level, std::string_view target,
                                                                       std::string_view text) {
    lines->push_back({level, std::string(target), std::string(text)});
  });
}

TEST(LoggerTest, LineCarriesLevelTargetMessageAndFields) {
  std::string line = Logger::format_line(Level::Warn, "p2p::swarm", "listen on failed",
                                         {field("error", "address in use"), field("cid", 7)});
  // "<time>Z  WARN p2p::swarm: listen on failed error=address in use cid=7"
  EXPECT_NE(line.find("Z  WARN p2p::swarm: listen on failed error=address in use cid=7"), std::string::npos) << line;
  // Only the length of the sample time counts: the Z must stand at index 26, after a time with six
  // fractional digits.
  EXPECT_EQ(line.find("Z  WARN"), std::string("2026-01-01T00:00:00.000000").size()) << line;
}

TEST(LoggerTest, FieldsRenderCommonValueKinds) {
  struct Printable {
    std::string to_string() const { return "printable"; }
  };
  EXPECT_EQ(field("n", 42).value, "42");
  EXPECT_EQ(field("b", true).value, "true");
  EXPECT_EQ(field("s", std::string("text")).value, "text");
  EXPECT_EQ(field("p", Printable{}).value, "printable");
}

TEST(LoggerTest, DurationsPrintInAReadableUnit) {
  using namespace std::chrono_literals;
  struct Case {
    std::chrono::nanoseconds duration;
    const char* text;
  };
  // The unit is the largest one that gives at least 1, and trailing zeros are dropped: 1500ms
  // becomes 1.5s, while 250ms stays in ms. Zero falls back to ns, and a negative duration keeps
  // its sign.
  const Case cases[] = {
      {1s, "1s"},         {1500ms, "1.5s"},  {10s, "10s"},       {250ms, "250ms"},
      {1001us, "1.001ms"}, {20us, "20µs"},   {7ns, "7ns"},       {0ns, "0ns"},
      {-2s, "-2s"},       {1s + 1ns, "1.000000001s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(field("d", c.duration).value, c.text);
  }
  EXPECT_EQ(field("d", std::chrono::seconds(1)).value, "1s");  // any duration type
}

TEST(LoggerTest, LoggerWritesOnlyWhatItsFilterLetsThrough) {
  auto lines = std::make_shared<std::vector<Line>>();
  // `p2p::swarm=trace` also covers `p2p::swarm::inner`, while `p2p::data_link` falls under the
  // plain `info`: its Debug line is dropped and its Info line kept, which leaves two of three.
  auto logger = recording_logger("info,p2p::swarm=trace", lines);
  logger->log(Level::Debug, "p2p::data_link", "dropped", {});
  logger->log(Level::Trace, "p2p::swarm::inner", "kept", {});
  logger->log(Level::Info, "p2p::data_link", "kept too", {field("cid", 1)});
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[0].level, Level::Trace);
  EXPECT_EQ((*lines)[0].target, "p2p::swarm::inner");
  EXPECT_NE((*lines)[1].text.find("kept too cid=1"), std::string::npos);
}

// The process-wide logger: one test, because installing happens once per process.
TEST(LoggerTest, GlobalLoggerInstallsOnceAndFiltersBeforeEvaluating) {
  int evaluated = 0;
  // Has a side effect so that the test can tell whether a macro evaluated its field arguments.
  auto count = [&evaluated] { return ++evaluated; };

  // Nothing installed: nothing is evaluated.
  EXPECT_EQ(global(), nullptr);
  P2P_ERROR("p2p::swarm", "before install", field("n", count()));
  EXPECT_EQ(evaluated, 0);

  auto first_lines = std::make_shared<std::vector<Line>>();
  auto first = recording_logger("p2p=debug", first_lines);
  ASSERT_TRUE(install_global(first));
  EXPECT_EQ(global(), first.get());

  auto second_lines = std::make_shared<std::vector<Line>>();
  EXPECT_FALSE(install_global(recording_logger("trace", second_lines)));
  EXPECT_FALSE(install_global(nullptr));
  EXPECT_EQ(global(), first.get());
  // The refused caller reports it through the logger that stays.
  P2P_WARN("p2p::swarm", "Global logger was already set");

  // Under `p2p=debug`, Trace is too fine and `other` matches no directive, so neither call may run
  // count().
  P2P_TRACE("p2p::swarm", "too verbose", field("n", count()));
  P2P_DEBUG("other", "other target", field("n", count()));
  EXPECT_EQ(evaluated, 0);
  P2P_DEBUG("p2p::swarm", "Starting swarm event loop", field("n", count()));
  EXPECT_EQ(evaluated, 1);

  EXPECT_TRUE(second_lines->empty());
  ASSERT_EQ(first_lines->size(), 2u);
  EXPECT_EQ((*first_lines)[0].level, Level::Warn);
  EXPECT_NE((*first_lines)[0].text.find("p2p::swarm: Global logger was already set"), std::string::npos);
  EXPECT_NE((*first_lines)[1].text.find("Starting swarm event loop n=1"), std::string::npos);
}

TEST(LoggerTest, DefaultWriterPrintsToStandardOutput) {
  Logger logger(*Filter::parse("info"));
  ::testing::internal::CaptureStdout();
  logger.log(Level::Info, "p2p::swarm_blocking", "Listening on: /ip4/0.0.0.0/udp/0/quic-v1", {});
  logger.log(Level::Debug, "p2p::swarm_blocking", "Starting swarm event loop", {});
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("INFO p2p::swarm_blocking: Listening on: /ip4/0.0.0.0/udp/0/quic-v1\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Starting swarm event loop"), std::string::npos);
}

}  // namespace
}  // namespace rt::log
