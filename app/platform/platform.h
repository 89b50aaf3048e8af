#pragma once
// The platform seam of the shell: the few Windows Runtime facilities that the App and the entry point
// use, shaped like their ABI (every call returns an Hresult, objects are shared references). One
// implementation wraps C++/WinRT on Windows; a recording stand-in serves everywhere else.
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "app/platform/failure.h"

namespace quenda::platform {

// Windows.Graphics.Display.DisplayOrientations, the value the shell sets.
enum class DisplayOrientations : std::uint32_t { Landscape = 1 };

// Windows.UI.ViewManagement.ApplicationViewWindowingMode, the value the shell sets.
enum class ApplicationViewWindowingMode : std::int32_t { FullScreen = 2 };

// The core window of the view (Windows.UI.Core.CoreWindow). Used on the view thread.
class CoreWindow {
 public:
  virtual ~CoreWindow() = default;
  // Shows the window and gives it the focus.
  virtual Hresult activate() noexcept = 0;
};

// Called when the view is activated; its result goes back to the event source.
using ActivatedHandler = std::function<Hresult()>;

// The core application's view (Windows.ApplicationModel.Core.CoreApplicationView). Used on the view
// thread, where it also raises its events.
class CoreApplicationView {
 public:
  virtual ~CoreApplicationView() = default;
  // Subscribes `handler` to the view's Activated event for the view's lifetime.
  virtual Hresult add_activated(ActivatedHandler handler) noexcept = 0;
};

// The game engine's application callbacks object ("UnityPlayer.AppCallbacks"). The engine names these
// calls; the shell relies only on their order: view, window, window preparation, run. Used on the view
// thread.
class EngineCallbacks {
 public:
  virtual ~EngineCallbacks() = default;
  virtual Hresult set_application_view(const std::shared_ptr<CoreApplicationView>& view) noexcept = 0;
  virtual Hresult set_core_window(const std::shared_ptr<CoreWindow>& window) noexcept = 0;
  // Prepares the kept core window for rendering.
  virtual Hresult initialize_window() noexcept = 0;
  // Runs the engine's loop; returns when it ends.
  virtual Hresult run() noexcept = 0;
};

// A view provider (IFrameworkView), called by the core application in the order Initialize, SetWindow,
// Load, Run, Uninitialize, all on the view thread.
class FrameworkView {
 public:
  virtual ~FrameworkView() = default;
  virtual Hresult initialize(const std::shared_ptr<CoreApplicationView>& view) noexcept = 0;
  virtual Hresult set_window(const std::shared_ptr<CoreWindow>& window) noexcept = 0;
  virtual Hresult load(std::u16string_view entry_point) noexcept = 0;
  virtual Hresult run() noexcept = 0;
  virtual Hresult uninitialize() noexcept = 0;
};

// A view provider factory (IFrameworkViewSource), handed to the core application's Run and called on
// the view thread.
class FrameworkViewSource {
 public:
  virtual ~FrameworkViewSource() = default;
  // Stores the view provider in `view`.
  virtual Hresult create_view(std::shared_ptr<FrameworkView>& view) noexcept = 0;
};

// The process-wide runtime facilities. All calls come from the entry point's thread.
class Platform {
 public:
  virtual ~Platform() = default;
  // Initialises the runtime for the calling thread in the multithreaded apartment.
  virtual Hresult init_apartment_multithreaded() noexcept = 0;
  // Undoes one successful init_apartment_multithreaded.
  virtual void uninit_apartment() noexcept = 0;
  // CoreApplication.Run: drives the view that `source` creates; returns when the application ends.
  virtual Hresult run_core_application(const std::shared_ptr<FrameworkViewSource>& source) noexcept = 0;
  // DisplayInformation.AutoRotationPreferences (static property).
  virtual Hresult set_auto_rotation_preferences(DisplayOrientations orientations) noexcept = 0;
  // ApplicationView.PreferredLaunchWindowingMode (static property).
  virtual Hresult set_preferred_launch_windowing_mode(ApplicationViewWindowingMode mode) noexcept = 0;
  // Activates the runtime class `class_name` with its default constructor and stores its engine
  // callbacks interface in `instance`; E_NOINTERFACE when the class does not offer it.
  virtual Hresult activate_instance(std::string_view class_name,
                                    std::shared_ptr<EngineCallbacks>& instance) noexcept = 0;
};

}  // namespace quenda::platform
