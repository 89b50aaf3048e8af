/*
 * Plays the Windows Runtime in memory: one CallRecord, shared by the platform, its view, its
 * window and each engine object, logs the calls and supplies injected failures. Most methods
 * record their name first and then act on the code that comes back, so a failed call still appears
 * in the log. StandInPlatform also counts apartment initialisations, and its runtime calls need
 * that count above zero. run_core_application then drives a view through its lifecycle in order.
 */
#include "app/standin/standin_platform.h"

namespace quenda::standin {

namespace hresult = platform::hresult;
using platform::failed;

namespace {
constexpr std::string_view known_engine_class = "UnityPlayer.AppCallbacks";
// The same name in two encodings: UTF-16 for the view's load, narrow for the call record.
constexpr std::u16string_view entry_point = u"Quenda.App";
constexpr std::string_view entry_point_text = "Quenda.App";
}  // namespace

Hresult CallRecord::record(std::string_view name, std::string_view detail) {
  std::string entry(name);
  if (!detail.empty()) entry.append("(").append(detail).append(")");
  // std::endl flushes each line, so the output is complete up to the last call even if an uncaught
  // exception ends the process. The echo must come before the entry is moved into calls_.
  if (echo_) *echo_ << entry << std::endl;
  calls_.push_back(std::move(entry));
  auto failure = failures_.find(name);
  return failure == failures_.end() ? hresult::s_ok : failure->second;
}

Hresult StandInCoreWindow::activate() noexcept {
  auto code = record_->record("CoreWindow.Activate");
  if (!failed(code)) ++activations_;
  return code;
}

Hresult StandInCoreApplicationView::add_activated(platform::ActivatedHandler handler) noexcept {
  auto code = record_->record("CoreApplicationView.add_Activated");
  if (failed(code)) return code;
  // An empty std::function would throw when fire_activated calls it, so it is refused here.
  if (!handler) return hresult::e_invalidarg;
  handlers_.push_back(std::move(handler));
  return hresult::s_ok;
}

Hresult StandInCoreApplicationView::fire_activated() {
  record_->record("CoreApplicationView.Activated");
  Hresult first_failure = hresult::s_ok;
  for (auto& handler : handlers_) {
    auto code = handler();
    // Later handlers still run after a failure, but only the first code is kept: results E_FAIL
    // then E_POINTER return E_FAIL.
    if (failed(code) && !failed(first_failure)) first_failure = code;
  }
  return first_failure;
}

StandInEngineCallbacks::StandInEngineCallbacks(std::shared_ptr<CallRecord> record) : record_(std::move(record)) {
  ++record_->engine_callbacks_created;
}

StandInEngineCallbacks::~StandInEngineCallbacks() {
  ++record_->engine_callbacks_released;
  // The returned code is dropped, since a destructor has no way to report it.
  record_->record("AppCallbacks.Release");
}

Hresult StandInEngineCallbacks::set_application_view(
    const std::shared_ptr<platform::CoreApplicationView>& view) noexcept {
  auto code = record_->record("AppCallbacks.set_application_view");
  // An injected failure takes precedence; the null check decides only when the record reports
  // success.
  return !failed(code) && !view ? hresult::e_pointer : code;
}

Hresult StandInEngineCallbacks::set_core_window(const std::shared_ptr<platform::CoreWindow>& window) noexcept {
  auto code = record_->record("AppCallbacks.set_core_window");
  return !failed(code) && !window ? hresult::e_pointer : code;
}

Hresult StandInEngineCallbacks::initialize_window() noexcept {
  return record_->record("AppCallbacks.initialize_window");
}

Hresult StandInEngineCallbacks::run() noexcept { return record_->record("AppCallbacks.run"); }

// The record is declared first in the class, so it is built before the view and window that share
// it.
StandInPlatform::StandInPlatform()
    : record_(std::make_shared<CallRecord>()),
      application_view_(std::make_shared<StandInCoreApplicationView>(record_)),
      core_window_(std::make_shared<StandInCoreWindow>(record_)) {}

Hresult StandInPlatform::record_runtime_call(std::string_view name, std::string_view detail) {
  auto code = record_->record(name, detail);
  // The attempt is already recorded at this point. A missing apartment overrides any injected
  // code, so the caller gets CO_E_NOTINITIALIZED.
  if (apartment_depth_ == 0) return hresult::co_e_notinitialized;
  return code;
}

Hresult StandInPlatform::init_apartment_multithreaded() noexcept {
  auto code = record_->record("RoInitialize", "multi_threaded");
  if (failed(code)) return code;
  ++apartment_depth_;
  // The first initialisation brings the depth to 1 and returns S_OK; a second brings it to 2 and
  // returns S_FALSE, which is still a success and needs its own uninit_apartment.
  return apartment_depth_ > 1 ? hresult::s_false : hresult::s_ok;
}

void StandInPlatform::uninit_apartment() noexcept {
  record_->record("RoUninitialize");
  // The guard keeps the depth from going negative when there is nothing to undo.
  if (apartment_depth_ > 0) --apartment_depth_;
}

Hresult StandInPlatform::run_core_application(
    const std::shared_ptr<platform::FrameworkViewSource>& source) noexcept {
  auto code = record_runtime_call("CoreApplication.Run");
  if (failed(code)) return code;
  if (!source) return hresult::e_pointer;

  // This local reference keeps the view alive through the whole lifecycle and is dropped on every
  // return path.
  std::shared_ptr<platform::FrameworkView> view;
  record_->record("IFrameworkViewSource.CreateView");
  if (failed(code = source->create_view(view))) return code;
  if (!view) return hresult::e_pointer;
  record_->record("IFrameworkView.Initialize");
  if (failed(code = view->initialize(application_view_))) return code;
  record_->record("IFrameworkView.SetWindow");
  if (failed(code = view->set_window(core_window_))) return code;
  record_->record("IFrameworkView.Load", entry_point_text);
  if (failed(code = view->load(entry_point))) return code;
  // Activation comes after Initialize, where the App subscribes its handler, and after SetWindow,
  // because that handler fails with E_ILLEGAL_METHOD_CALL without a window.
  if (failed(code = application_view_->fire_activated())) return code;
  record_->record("IFrameworkView.Run");
  if (failed(code = view->run())) return code;
  record_->record("IFrameworkView.Uninitialize");
  if (failed(code = view->uninitialize())) return code;
  return hresult::s_ok;
}

Hresult StandInPlatform::set_auto_rotation_preferences(platform::DisplayOrientations orientations) noexcept {
  auto value = static_cast<std::uint32_t>(orientations);
  auto code = record_runtime_call("DisplayInformation.AutoRotationPreferences", std::to_string(value));
  // A failed call leaves the previously stored value in place.
  if (!failed(code)) auto_rotation_preferences_ = value;
  return code;
}

Hresult StandInPlatform::set_preferred_launch_windowing_mode(platform::ApplicationViewWindowingMode mode) noexcept {
  auto value = static_cast<std::int32_t>(mode);
  auto code = record_runtime_call("ApplicationView.PreferredLaunchWindowingMode", std::to_string(value));
  if (!failed(code)) preferred_launch_windowing_mode_ = value;
  return code;
}

Hresult StandInPlatform::activate_instance(std::string_view class_name,
                                           std::shared_ptr<platform::EngineCallbacks>& instance) noexcept {
  auto code = record_runtime_call("RoActivateInstance", class_name);
  if (failed(code)) return code;
  if (class_name != known_engine_class) return hresult::regdb_e_classnotreg;
  // Reached only for the known class; on the failure paths above, the caller's pointer stays
  // untouched.
  instance = std::make_shared<StandInEngineCallbacks>(record_);
  return hresult::s_ok;
}

}  // namespace quenda::standin
