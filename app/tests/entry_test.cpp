// The entry point's body against the stand-in platform: a whole run, and how a failure ends it.
#include "app/src/entry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/standin/standin_platform.h"
#include "app/tests/lifecycle.h"

namespace quenda {
namespace {

namespace hresult = platform::hresult;
using platform::Hresult;
using standin::StandInPlatform;

TEST(RunApplication, DrivesTheWholeLifecycleInOrder) {
  StandInPlatform platform;
  EXPECT_EQ(run_application(platform), 0);

  // The list is shared with the test of the built executable, so both are held to the same order.
  EXPECT_EQ(platform.calls(), testing::whole_run_calls);
  EXPECT_EQ(platform.auto_rotation_preferences(), std::optional<std::uint32_t>(1));          // landscape
  EXPECT_EQ(platform.preferred_launch_windowing_mode(), std::optional<std::int32_t>(2));    // full screen
  EXPECT_EQ(platform.record().engine_callbacks_created, 1);
  EXPECT_EQ(platform.record().engine_callbacks_released, 1);
  EXPECT_EQ(platform.core_window()->activations(), 1);
  // A depth of 0 says that the start of the apartment was matched by its end.
  EXPECT_EQ(platform.apartment_depth(), 0);
}

TEST(RunApplication, PlatformFailureIsThrownWithItsCodeAfterCleanUp) {
  struct Case {
    const char* failing_call;
    Hresult code;
    // The tail of the call record, ending with the last call made; what comes before it is not
    // compared.
    std::vector<std::string> last_calls;
  };
  // A failed RoInitialize has no RoUninitialize after it, since the runtime was not started; the
  // other rows end with one.
  const Case cases[] = {
      {"RoInitialize", static_cast<Hresult>(0x80010106u) /* RPC_E_CHANGED_MODE */,
       {"RoInitialize(multi_threaded)"}},
      {"CoreApplication.Run", hresult::e_fail, {"CoreApplication.Run", "RoUninitialize"}},
      {"RoActivateInstance", hresult::regdb_e_classnotreg,
       {"RoActivateInstance(UnityPlayer.AppCallbacks)", "RoUninitialize"}},
      // Releasing the App releases the engine callbacks object that Uninitialize never got to release,
      // before the runtime is uninitialised.
      {"AppCallbacks.run", hresult::e_fail, {"AppCallbacks.run", "AppCallbacks.Release", "RoUninitialize"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing_call);
    StandInPlatform platform;
    platform.record().fail(c.failing_call, c.code);

    // Stays empty when nothing is thrown, and an empty optional equals no code, so a run that
    // returns normally fails the comparison below.
    std::optional<Hresult> thrown;
    try {
      run_application(platform);
    } catch (const platform::PlatformError& error) {
      thrown = error.code();
    }
    EXPECT_EQ(thrown, c.code);

    const auto& calls = platform.calls();
    // Guards the iterator arithmetic that follows: with fewer calls than expected, end() minus the
    // count would lie before begin().
    ASSERT_GE(calls.size(), c.last_calls.size());
    EXPECT_EQ(std::vector<std::string>(calls.end() - static_cast<std::ptrdiff_t>(c.last_calls.size()), calls.end()),
              c.last_calls);
    // Compared with each other rather than with a fixed number, since a row that fails early may
    // create no engine object.
    EXPECT_EQ(platform.record().engine_callbacks_released, platform.record().engine_callbacks_created);
    EXPECT_EQ(platform.apartment_depth(), 0);
  }
}

}  // namespace
}  // namespace quenda
