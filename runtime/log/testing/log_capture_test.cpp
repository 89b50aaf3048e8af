/*
 * Checks filtering, positions and waiting against the one capture that the process can have.
 * Because the tests share it, each one that inspects lines starts with fresh_capture(), which
 * makes its own first line position 0.
 */
#include "runtime/log/testing/log_capture.h"

#include <thread>

#include <gtest/gtest.h>

#include "runtime/log/logger.h"

namespace rt::log::testing {
namespace {

using namespace std::chrono_literals;

// Debug and above for `rt::capture` and the targets below it, Warn and above elsewhere. Every test
// in this binary must install with this same text.
constexpr const char* DIRECTIVES = "warn,rt::capture=debug";

LogCapture& fresh_capture() {
  auto& capture = LogCapture::install(DIRECTIVES);
  capture.clear();
  return capture;
}

TEST(LogCaptureTest, KeepsWhatTheFilterLetsThroughByLevelAndTarget) {
  auto& capture = fresh_capture();
  P2P_DEBUG("rt::capture", "kept", field("n", 1));
  P2P_TRACE("rt::capture", "filtered out");
  P2P_DEBUG("rt::capture::inner", "kept too", field("n", 2));
  P2P_DEBUG("rt::other", "filtered out");
  P2P_WARN("rt::other", "warned", field("n", 3));

  EXPECT_EQ(capture.lines(Level::Debug, "rt::capture"), std::vector<std::string>{"kept n=1"});
  EXPECT_EQ(capture.lines(Level::Debug, "rt::capture::inner"), std::vector<std::string>{"kept too n=2"});
  EXPECT_EQ(capture.count("rt::other"), 1u);
  const auto warned = capture.containing({"WARN", "rt::other: warned", "n=3"});
  ASSERT_EQ(warned.size(), 1u);
  // The two filtered lines take no position, so "kept" is 0, "kept too" 1 and "warned" 2; a search
  // from 2 therefore finds no "kept".
  EXPECT_EQ(capture.find("warned"), 2u);
  EXPECT_FALSE(capture.find("kept", 2));
  EXPECT_TRUE(capture.containing({"kept", "n=3"}).empty());
}

TEST(LogCaptureTest, PositionsCountFromAMark) {
  auto& capture = fresh_capture();
  P2P_INFO("rt::capture", "before");
  const size_t from = capture.mark();
  EXPECT_EQ(from, 1u);
  P2P_INFO("rt::capture", "after");
  EXPECT_EQ(capture.count("rt::capture", from), 1u);
  EXPECT_EQ(capture.lines(Level::Info, "rt::capture", from), std::vector<std::string>{"after"});
  EXPECT_TRUE(capture.containing({"before"}, from).empty());
  capture.clear();
  EXPECT_EQ(capture.mark(), 0u);
}

TEST(LogCaptureTest, WaitsForALineAnotherThreadWrites) {
  auto& capture = fresh_capture();
  // Contains a text waited for below, but lies before the mark: a wait that ignored `from` would
  // return this line.
  P2P_INFO("rt::capture", "stale: second");
  const size_t from = capture.mark();
  std::thread writer([] {
    P2P_INFO("rt::capture", "unrelated");
    P2P_INFO("rt::capture", "now: second");
  });
  const auto found = capture.wait_for_any({"first", "second"}, from, 30s);
  // Joined before the assertion, which may leave the test early: destroying a joinable thread ends
  // the program.
  writer.join();
  ASSERT_TRUE(found);
  EXPECT_NE(found->find("now: second"), std::string::npos) << *found;
  EXPECT_FALSE(capture.wait_for("never written", from, 10ms));
}

TEST(LogCaptureDeathTest, AskingForOtherDirectivesStopsTheProgram) {
  // This style runs the binary anew for the child process, where the first install succeeds and
  // the second stops it; the parent's capture is untouched.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        LogCapture::install(DIRECTIVES);
        LogCapture::install("trace");
      },
      "installed with \"warn,rt::capture=debug\", asked again with \"trace\"");
}

}  // namespace
}  // namespace rt::log::testing
