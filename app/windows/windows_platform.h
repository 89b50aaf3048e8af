#pragma once
// The platform seam on the Windows Runtime, through C++/WinRT. Compiled only in the Windows build.
#include "app/platform/platform.h"

namespace quenda::windows {

// Forwards each call to the Windows Runtime and returns the failure code of whatever it throws. Runs on
// the entry point's thread; the core application then calls the view on that same thread.
class WindowsPlatform final : public platform::Platform {
 public:
  platform::Hresult init_apartment_multithreaded() noexcept override;
  void uninit_apartment() noexcept override;
  platform::Hresult run_core_application(
      const std::shared_ptr<platform::FrameworkViewSource>& source) noexcept override;
  platform::Hresult set_auto_rotation_preferences(platform::DisplayOrientations orientations) noexcept override;
  platform::Hresult set_preferred_launch_windowing_mode(
      platform::ApplicationViewWindowingMode mode) noexcept override;
  platform::Hresult activate_instance(std::string_view class_name,
                                      std::shared_ptr<platform::EngineCallbacks>& instance) noexcept override;
};

}  // namespace quenda::windows
