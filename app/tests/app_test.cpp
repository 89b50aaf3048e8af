// The App against the stand-in platform: what each view method does to the platform and to the App's
// own state, and how failures cross its interface boundary.
#include "app/src/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "app/standin/standin_platform.h"

namespace quenda {
namespace {

namespace hresult = platform::hresult;
using platform::Hresult;
using standin::StandInCoreWindow;
using standin::StandInPlatform;
using ::testing::Each;
using ::testing::Eq;
using ::testing::IsEmpty;

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(platform.init_apartment_multithreaded(), hresult::s_ok);
    // Drops the apartment's own entry, so that the calls a test reads come from its own steps.
    platform.record().clear_calls();
  }

  // Initialize and SetWindow with the stand-in's view and window, as the core application calls them.
  void start() {
    ASSERT_EQ(app->initialize(platform.application_view()), hresult::s_ok);
    ASSERT_EQ(app->set_window(platform.core_window()), hresult::s_ok);
    platform.record().clear_calls();
  }

  // The counters outlast clear_calls: LoadChangesNothing still expects one engine object after
  // start() has cleared the call list.
  int engines_created() { return platform.record().engine_callbacks_created; }
  int engines_released() { return platform.record().engine_callbacks_released; }

  // Declared before app and so destroyed after it: an App that goes away at the end of a test can
  // still record its release of the engine callbacks here.
  StandInPlatform platform;
  std::shared_ptr<App> app = App::create(platform);
};

TEST_F(AppTest, CreateViewReturnsTheAppItself) {
  std::shared_ptr<platform::FrameworkView> first;
  std::shared_ptr<platform::FrameworkView> second;
  ASSERT_EQ(app->create_view(first), hresult::s_ok);
  ASSERT_EQ(app->create_view(second), hresult::s_ok);

  EXPECT_EQ(first.get(), static_cast<platform::FrameworkView*>(app.get()));
  EXPECT_EQ(second, first);
  // The view shares the App's ownership rather than being a second, independent owner.
  EXPECT_FALSE(first.owner_before(app) || app.owner_before(first));
  EXPECT_THAT(platform.calls(), IsEmpty());
}

TEST_F(AppTest, LoadChangesNothing) {
  const std::u16string long_text(10000, u'x');
  // The length is given because the constructor from a plain pointer would stop at the NUL: six
  // characters, the NUL and three more make 10.
  const std::u16string with_nul(u"Quenda\0App", 10);
  // These are views, so the long text and the one with a NUL stay in the two strings above. The
  // last entry has characters outside ASCII, one of which takes two UTF-16 units.
  const std::u16string_view entry_points[] = {u"", u"Quenda.App", long_text, with_nul, u"\u00e9\u6f22\U0001F600"};

  for (auto entry_point : entry_points) {
    EXPECT_EQ(app->load(entry_point), hresult::s_ok);
  }
  EXPECT_THAT(platform.calls(), IsEmpty());
  EXPECT_EQ(engines_created(), 0);

  start();
  for (auto entry_point : entry_points) {
    EXPECT_EQ(app->load(entry_point), hresult::s_ok);
  }
  EXPECT_THAT(platform.calls(), IsEmpty());
  // The one engine object is from start(); a load that initialised again would make this 2.
  EXPECT_EQ(engines_created(), 1);
  EXPECT_EQ(engines_released(), 0);

  // The engine and the window are still in place.
  EXPECT_EQ(platform.application_view()->fire_activated(), hresult::s_ok);
  EXPECT_EQ(platform.core_window()->activations(), 1);
  EXPECT_EQ(app->run(), hresult::s_ok);
  EXPECT_EQ(platform.calls().back(), "AppCallbacks.run");
}

TEST_F(AppTest, SecondUninitializeReleasesTheEngineCallbacksOnce) {
  start();
  EXPECT_EQ(app->uninitialize(), hresult::s_ok);
  EXPECT_EQ(app->uninitialize(), hresult::s_ok);

  EXPECT_EQ(engines_created(), 1);
  EXPECT_EQ(engines_released(), 1);
  // The whole record has to be this single entry, so the second call may not reach the engine at
  // all.
  EXPECT_EQ(platform.calls(), std::vector<std::string>{"AppCallbacks.Release"});
  // Nothing is left to run.
  EXPECT_EQ(app->run(), hresult::e_illegal_method_call);
}

TEST_F(AppTest, InitializeAgainReplacesAndReleasesTheEngineCallbacks) {
  ASSERT_EQ(app->initialize(platform.application_view()), hresult::s_ok);
  ASSERT_EQ(app->initialize(platform.application_view()), hresult::s_ok);
  EXPECT_EQ(engines_created(), 2);
  // The object from the first call is already released here, before any uninitialize; the second
  // goes with the uninitialize below, which brings the count to 2.
  EXPECT_EQ(engines_released(), 1);

  ASSERT_EQ(app->uninitialize(), hresult::s_ok);
  EXPECT_EQ(engines_released(), 2);
}

TEST_F(AppTest, SetWindowKeepsOnlyTheLatestWindow) {
  ASSERT_EQ(app->initialize(platform.application_view()), hresult::s_ok);
  // These windows are the test's own and share the platform's record. Once first.reset() has run,
  // a surviving reference could come only from the App or from what it passed the window to.
  auto first = std::make_shared<StandInCoreWindow>(platform.shared_record());
  auto second = std::make_shared<StandInCoreWindow>(platform.shared_record());
  std::weak_ptr<StandInCoreWindow> first_weak = first;

  ASSERT_EQ(app->set_window(first), hresult::s_ok);
  ASSERT_EQ(app->set_window(second), hresult::s_ok);
  first.reset();
  EXPECT_TRUE(first_weak.expired());

  EXPECT_EQ(platform.application_view()->fire_activated(), hresult::s_ok);
  EXPECT_EQ(second->activations(), 1);
}

TEST_F(AppTest, ActivationHandlerDoesNotKeepTheAppAlive) {
  start();
  auto view = platform.application_view();
  auto window = platform.core_window();
  ASSERT_EQ(view->handler_count(), 1u);
  EXPECT_EQ(view->fire_activated(), hresult::s_ok);
  EXPECT_EQ(window->activations(), 1);

  // The test holds the App through app alone, so the expiry shows that the registered handler does
  // not own it. The App's end also releases the engine callbacks without a call to uninitialize.
  std::weak_ptr<App> weak_app = app;
  app.reset();
  EXPECT_TRUE(weak_app.expired());
  EXPECT_EQ(engines_released(), 1);

  // The view still holds the handler; with the App gone it does nothing.
  EXPECT_EQ(view->fire_activated(), hresult::s_ok);
  EXPECT_EQ(window->activations(), 1);
}

TEST_F(AppTest, ClosedAppFailsEveryCallWithObjectClosed) {
  ASSERT_EQ(app->initialize(platform.application_view()), hresult::s_ok);
  auto window = std::make_shared<StandInCoreWindow>(platform.shared_record());
  std::weak_ptr<StandInCoreWindow> window_weak = window;
  ASSERT_EQ(app->set_window(window), hresult::s_ok);
  window.reset();
  // The window lives on without the test's own pointer, so it is held on the App's side. That
  // makes the expiry after close() a proof that closing lets it go.
  ASSERT_FALSE(window_weak.expired());

  app->close();
  app->close();
  EXPECT_EQ(engines_released(), 1);
  EXPECT_TRUE(window_weak.expired());
  platform.record().clear_calls();

  struct Case {
    const char* name;
    std::function<Hresult()> call;
  };
  // The handler added by Initialize is still registered with this view after close, so firing the
  // event reaches the closed App and brings back ro_e_closed. With a destroyed App the same event
  // returns s_ok.
  auto view = platform.application_view();
  const Case cases[] = {
      {"CreateView", [&] { std::shared_ptr<platform::FrameworkView> v; return app->create_view(v); }},
      {"Initialize", [&] { return app->initialize(view); }},
      {"SetWindow", [&] { return app->set_window(platform.core_window()); }},
      {"Load", [&] { return app->load(u"Quenda.App"); }},
      {"Run", [&] { return app->run(); }},
      {"Uninitialize", [&] { return app->uninitialize(); }},
      {"Activated", [&] { return view->fire_activated(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), hresult::ro_e_closed);
  }
  // The App made no platform call after it was closed.
  EXPECT_THAT(platform.calls(), Each(Eq("CoreApplicationView.Activated")));
  EXPECT_EQ(engines_created(), 1);
}

TEST_F(AppTest, CallsOutOfOrderFailWithoutTouchingTheEngine) {
  struct Case {
    const char* name;
    // Set where the call needs Initialize to get as far as the check under test: the activation
    // handler is registered there, and a null window has to be told from a missing Initialize.
    bool initialize_first;
    std::function<Hresult(App&, StandInPlatform&)> call;
    Hresult expected;
  };
  const Case cases[] = {
      {"SetWindow before Initialize", false,
       [](App& a, StandInPlatform& p) { return a.set_window(p.core_window()); }, hresult::e_illegal_method_call},
      {"Run before Initialize", false, [](App& a, StandInPlatform&) { return a.run(); },
       hresult::e_illegal_method_call},
      {"Uninitialize before Initialize", false, [](App& a, StandInPlatform&) { return a.uninitialize(); },
       hresult::s_ok},
      {"Activated before SetWindow", true,
       [](App&, StandInPlatform& p) { return p.application_view()->fire_activated(); },
       hresult::e_illegal_method_call},
      {"Initialize without a view", false, [](App& a, StandInPlatform&) { return a.initialize(nullptr); },
       hresult::e_pointer},
      {"SetWindow without a window", true, [](App& a, StandInPlatform&) { return a.set_window(nullptr); },
       hresult::e_pointer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row has a platform and an App of its own, so no row depends on the state an earlier one
    // left.
    StandInPlatform fresh;
    ASSERT_EQ(fresh.init_apartment_multithreaded(), hresult::s_ok);
    auto fresh_app = App::create(fresh);
    if (c.initialize_first) {
      ASSERT_EQ(fresh_app->initialize(fresh.application_view()), hresult::s_ok);
    }
    fresh.record().clear_calls();

    EXPECT_EQ(c.call(*fresh_app, fresh), c.expected);
    // The loop runs while fresh_app is still alive, so a release of the engine callbacks at its
    // end is not in the list yet.
    for (const auto& call : fresh.calls()) {
      EXPECT_FALSE(starts_with(call, "AppCallbacks.")) << call;
      EXPECT_NE(call, "CoreWindow.Activate");
    }
  }
}

TEST(AppBoundary, PlatformFailureCodesComeBackAsCodes) {
  // The order of the enumerators counts: the loop below compares them to decide which steps come
  // before the failing one.
  enum class Step { Initialize, SetWindow, Activated, Run };
  struct Case {
    const char* failing_call;
    Hresult code;
    Step step;
  };
  const Case cases[] = {
      {"DisplayInformation.AutoRotationPreferences", hresult::e_accessdenied, Step::Initialize},
      {"ApplicationView.PreferredLaunchWindowingMode", hresult::e_fail, Step::Initialize},
      {"RoActivateInstance", hresult::regdb_e_classnotreg, Step::Initialize},
      {"AppCallbacks.set_application_view", static_cast<Hresult>(0x80070490u), Step::Initialize},
      {"CoreApplicationView.add_Activated", hresult::e_outofmemory, Step::Initialize},
      {"AppCallbacks.set_core_window", hresult::e_invalidarg, Step::SetWindow},
      {"AppCallbacks.initialize_window", static_cast<Hresult>(0x887A0004u), Step::SetWindow},
      {"AppCallbacks.run", hresult::e_fail, Step::Run},
      {"CoreWindow.Activate", hresult::e_accessdenied, Step::Activated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing_call);
    StandInPlatform platform;
    ASSERT_EQ(platform.init_apartment_multithreaded(), hresult::s_ok);
    auto app = App::create(platform);
    auto steps = [&](Step step) -> Hresult {
      switch (step) {
        case Step::Initialize: return app->initialize(platform.application_view());
        case Step::SetWindow: return app->set_window(platform.core_window());
        case Step::Activated: return platform.application_view()->fire_activated();
        case Step::Run: return app->run();
      }
      return hresult::e_fail;
    };
    // The steps before the failing one, except the event, which nothing depends on.
    for (auto earlier : {Step::Initialize, Step::SetWindow, Step::Run}) {
      // For Activated this runs Initialize and SetWindow and stops at Run, which ranks after it.
      // For Initialize it stops at once, so nothing runs beforehand.
      if (earlier >= c.step) break;
      ASSERT_EQ(steps(earlier), hresult::s_ok);
    }
    platform.record().fail(c.failing_call, c.code);

    EXPECT_EQ(steps(c.step), c.code);
    // The App stops at the failing call.
    ASSERT_FALSE(platform.calls().empty());
    // The failing call is recorded too and has to be the last entry, so even a release of the
    // engine callbacks after the failure would show up here.
    EXPECT_TRUE(starts_with(platform.calls().back(), c.failing_call)) << platform.calls().back();
  }
}

}  // namespace
}  // namespace quenda
