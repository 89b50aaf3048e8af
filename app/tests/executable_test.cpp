// The built executable, run on the stand-in platform as a process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "app/tests/lifecycle.h"
#include "tests/support/child_process.h"

namespace quenda::testing {
namespace {

using ::testing::HasSubstr;
using test_support::run_process;

// A newline at the end adds no empty entry: two lines that each end in one give two entries, and
// empty text gives none, which the check for no output relies on.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) result.push_back(line);
  return result;
}

TEST(QuendaExecutable, RunsAndEndsAsTheEntryPointSays) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool exits;           // ends by exit, otherwise by SIGABRT
    int exit_code;
    std::string last_call;  // the last platform call printed, when any is expected
    std::string error_text;
  };
  // The --fail option takes a call name and a code joined by an equals sign. The last two rows
  // lack the code or give one that is not a failure, and must be refused with exit code 2.
  const Case cases[] = {
      {"whole run", {}, true, 0, "RoUninitialize", ""},
      {"failure of the engine's run", {"--fail", "AppCallbacks.run=0x80004005"}, false, 0, "AppCallbacks.run",
       "0x80004005"},
      {"failure of the runtime's start", {"--fail", "RoInitialize=0x80010106"}, false, 0,
       "RoInitialize(multi_threaded)", "0x80010106"},
      {"option without a code", {"--fail", "AppCallbacks.run"}, true, 2, "", "usage"},
      {"success code as a failure", {"--fail", "AppCallbacks.run=0x1"}, true, 2, "", "usage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{QUENDA_EXECUTABLE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto result = run_process(argv, std::chrono::seconds(60));
    ASSERT_TRUE(result) << result.error();

    EXPECT_EQ(result->exited, c.exits);
    if (c.exits) {
      EXPECT_EQ(result->exit_code, c.exit_code);
    } else {
      EXPECT_EQ(result->signal, SIGABRT);
    }
    auto printed = lines(result->out);
    if (c.last_call.empty()) {
      // The options have to be refused before the first platform call, as each call would print a
      // line.
      EXPECT_TRUE(printed.empty()) << result->out;
    } else {
      // Ends the test if nothing was printed, as back() on an empty vector is undefined.
      ASSERT_FALSE(printed.empty());
      EXPECT_EQ(printed.back(), c.last_call);
    }
    if (c.error_text.empty()) {
      // A row without an error text demands that stderr stay empty.
      EXPECT_EQ(result->err, "");
    } else {
      EXPECT_THAT(result->err, HasSubstr(c.error_text));
    }
  }
}

TEST(QuendaExecutable, WholeRunPrintsEveryPlatformCallInOrder) {
  auto result = run_process({QUENDA_EXECUTABLE}, std::chrono::seconds(60));
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(result->exited);
  EXPECT_EQ(result->exit_code, 0);
  // The in-process entry test expects the same list, so this shows that running as a real program
  // adds no platform call and loses none.
  EXPECT_EQ(lines(result->out), whole_run_calls);
}

}  // namespace
}  // namespace quenda::testing
