#pragma once
// A stand-in for the Windows Runtime behind the platform seam, for machines without it. It behaves as
// the shell expects of the platform and records every call, so the executable runs here and tests can
// read what the shell did, in order. Runs on the calling thread only.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/platform.h"

namespace quenda::standin {

using platform::Hresult;

// The call record that the platform and its objects share: the calls in order and the failures to
// inject. Objects keep it alive, so a call after the platform is gone is still recorded. Used on one
// thread at a time, like everything in the stand-in.
class CallRecord {
 public:
  // Echoes every call, as it is recorded, as one line on `echo` (none by default).
  void echo_to(std::ostream* echo) { echo_ = echo; }
  // Records `name` (with `detail` in parentheses when given) and returns the failure injected for
  // `name`, or S_OK.
  Hresult record(std::string_view name, std::string_view detail = {});
  // Every later call named `name` returns `code`.
  void fail(std::string name, Hresult code) { failures_[std::move(name)] = code; }
  void clear_failures() { failures_.clear(); }

  const std::vector<std::string>& calls() const { return calls_; }
  void clear_calls() { calls_.clear(); }

  int engine_callbacks_created = 0;
  int engine_callbacks_released = 0;

 private:
  std::vector<std::string> calls_;
  std::map<std::string, Hresult, std::less<>> failures_;
  std::ostream* echo_ = nullptr;
};

// Records "CoreWindow.Activate" and counts activations.
class StandInCoreWindow final : public platform::CoreWindow {
 public:
  explicit StandInCoreWindow(std::shared_ptr<CallRecord> record) : record_(std::move(record)) {}
  Hresult activate() noexcept override;
  int activations() const { return activations_; }

 private:
  std::shared_ptr<CallRecord> record_;
  int activations_ = 0;
};

// Keeps its Activated handlers, as the real view does, until fire_activated calls them.
class StandInCoreApplicationView final : public platform::CoreApplicationView {
 public:
  explicit StandInCoreApplicationView(std::shared_ptr<CallRecord> record) : record_(std::move(record)) {}
  Hresult add_activated(platform::ActivatedHandler handler) noexcept override;
  // Raises the Activated event: records "CoreApplicationView.Activated" and calls every handler;
  // returns the first failure a handler returned, or S_OK.
  Hresult fire_activated();
  std::size_t handler_count() const { return handlers_.size(); }

 private:
  std::shared_ptr<CallRecord> record_;
  std::vector<platform::ActivatedHandler> handlers_;
};

// The engine's application callbacks object: records each call and its own release.
class StandInEngineCallbacks final : public platform::EngineCallbacks {
 public:
  explicit StandInEngineCallbacks(std::shared_ptr<CallRecord> record);
  ~StandInEngineCallbacks() override;
  StandInEngineCallbacks(const StandInEngineCallbacks&) = delete;
  StandInEngineCallbacks& operator=(const StandInEngineCallbacks&) = delete;

  Hresult set_application_view(const std::shared_ptr<platform::CoreApplicationView>& view) noexcept override;
  Hresult set_core_window(const std::shared_ptr<platform::CoreWindow>& window) noexcept override;
  Hresult initialize_window() noexcept override;
  // The engine's loop: ends at once.
  Hresult run() noexcept override;

 private:
  std::shared_ptr<CallRecord> record_;
};

// The runtime: apartment, core application, display and view preferences, class activation.
//
// Like the Windows Runtime, every runtime call but RoInitialize fails with CO_E_NOTINITIALIZED while
// the runtime is not initialised (the stand-in serves one thread, so it keeps one count), and
// activation knows only "UnityPlayer.AppCallbacks".
// run_core_application drives the view as the core application does: CreateView, Initialize with the
// application view, SetWindow with the core window, Load with "Quenda.App", the Activated event, Run,
// Uninitialize; it stops at the first failure and returns its code.
class StandInPlatform final : public platform::Platform {
 public:
  StandInPlatform();

  Hresult init_apartment_multithreaded() noexcept override;
  void uninit_apartment() noexcept override;
  Hresult run_core_application(const std::shared_ptr<platform::FrameworkViewSource>& source) noexcept override;
  Hresult set_auto_rotation_preferences(platform::DisplayOrientations orientations) noexcept override;
  Hresult set_preferred_launch_windowing_mode(platform::ApplicationViewWindowingMode mode) noexcept override;
  Hresult activate_instance(std::string_view class_name,
                            std::shared_ptr<platform::EngineCallbacks>& instance) noexcept override;

  CallRecord& record() { return *record_; }
  const std::vector<std::string>& calls() const { return record_->calls(); }
  const std::shared_ptr<CallRecord>& shared_record() const { return record_; }
  // The application view and core window that the core application hands to the view.
  const std::shared_ptr<StandInCoreApplicationView>& application_view() const { return application_view_; }
  const std::shared_ptr<StandInCoreWindow>& core_window() const { return core_window_; }

  // The last values set, as their raw numbers; empty until set.
  std::optional<std::uint32_t> auto_rotation_preferences() const { return auto_rotation_preferences_; }
  std::optional<std::int32_t> preferred_launch_windowing_mode() const { return preferred_launch_windowing_mode_; }
  // Successful initialisations not yet undone.
  int apartment_depth() const { return apartment_depth_; }

 private:
  Hresult record_runtime_call(std::string_view name, std::string_view detail = {});

  std::shared_ptr<CallRecord> record_;
  std::shared_ptr<StandInCoreApplicationView> application_view_;
  std::shared_ptr<StandInCoreWindow> core_window_;
  std::optional<std::uint32_t> auto_rotation_preferences_;
  std::optional<std::int32_t> preferred_launch_windowing_mode_;
  int apartment_depth_ = 0;
};

}  // namespace quenda::standin
