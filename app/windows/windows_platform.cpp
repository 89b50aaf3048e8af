/*
 * Puts the portable platform interfaces on top of the Windows Runtime through C++/WinRT. Failures
 * change form at each crossing: calls that report a code run inside guarded, which turns
 * exceptions into codes, while callbacks from Windows turn the App's codes back into exceptions.
 * run_core_application gives Windows a ViewProvider, which creates the App's view and then
 * forwards the later view calls to it, wrapping the view and window objects on the way. The engine
 * object unwraps them again to reach the real ones.
 */
#include "app/windows/windows_platform.h"

#include <windows.h>
#include <roapi.h>

#include <winrt/Windows.ApplicationModel.Activation.h>
#include <winrt/Windows.ApplicationModel.Core.h>
#include <winrt/Windows.Foundation.h>
#include <winrt/Windows.Graphics.Display.h>
#include <winrt/Windows.UI.Core.h>
#include <winrt/Windows.UI.ViewManagement.h>
#include <winrt/UnityPlayer.h>

#include "app/src/app.h"

namespace quenda::windows {
namespace {

namespace core = winrt::Windows::ApplicationModel::Core;
namespace hresult = platform::hresult;
using platform::Hresult;

// Codes and enum values pass between the two sides unconverted or by a plain cast, so the portable
// constants have to equal the Windows ones; a mismatch stops the build.
static_assert(hresult::s_ok == S_OK && hresult::e_fail == E_FAIL && hresult::e_pointer == E_POINTER);
static_assert(hresult::e_illegal_method_call == E_ILLEGAL_METHOD_CALL && hresult::ro_e_closed == RO_E_CLOSED);
static_assert(hresult::regdb_e_classnotreg == REGDB_E_CLASSNOTREG && hresult::e_nointerface == E_NOINTERFACE);
static_assert(static_cast<std::uint32_t>(platform::DisplayOrientations::Landscape) ==
              static_cast<std::uint32_t>(winrt::Windows::Graphics::Display::DisplayOrientations::Landscape));
static_assert(static_cast<std::int32_t>(platform::ApplicationViewWindowingMode::FullScreen) ==
              static_cast<std::int32_t>(winrt::Windows::UI::ViewManagement::ApplicationViewWindowingMode::FullScreen));

// Runs `body` and returns the code of what it throws, S_OK otherwise.
template <class Body>
Hresult guarded(Body&& body) noexcept {
  try {
    body();
    return S_OK;
  } catch (...) {
    // to_hresult rethrows the exception in flight to find its type, so it must be called from
    // within the handler.
    return winrt::to_hresult();
  }
}

class WindowsCoreWindow final : public platform::CoreWindow {
 public:
  explicit WindowsCoreWindow(winrt::Windows::UI::Core::CoreWindow window) : window(std::move(window)) {}
  Hresult activate() noexcept override {
    return guarded([&] { window.Activate(); });
  }

  winrt::Windows::UI::Core::CoreWindow window;
};

class WindowsApplicationView final : public platform::CoreApplicationView {
 public:
  explicit WindowsApplicationView(core::CoreApplicationView view) : view(std::move(view)) {}
  Hresult add_activated(platform::ActivatedHandler handler) noexcept override {
    return guarded([&] {
      // The registration token is dropped, so nothing here takes the handler off again; the view's
      // event owns it from now on.
      view.Activated([handler = std::move(handler)](
                         core::CoreApplicationView const&,
                         winrt::Windows::ApplicationModel::Activation::IActivatedEventArgs const&) {
        // The handler reports a code, while a C++/WinRT delegate reports failure by throwing; the
        // exception reaches the event's source as the same code.
        winrt::check_hresult(handler());
      });
    });
  }

  core::CoreApplicationView view;
};

// The engine's own method names for the four calls.
class WindowsEngineCallbacks final : public platform::EngineCallbacks {
 public:
  explicit WindowsEngineCallbacks(winrt::UnityPlayer::AppCallbacks callbacks) : callbacks_(std::move(callbacks)) {}

  Hresult set_application_view(const std::shared_ptr<platform::CoreApplicationView>& view) noexcept override {
    // The cast gives null for another kind of view and also for a null pointer, so both end in
    // E_INVALIDARG before the engine is called.
    auto* windows_view = dynamic_cast<WindowsApplicationView*>(view.get());
    if (!windows_view) return E_INVALIDARG;
    return guarded([&] { callbacks_.SetCoreApplicationViewEvents(windows_view->view); });
  }
  Hresult set_core_window(const std::shared_ptr<platform::CoreWindow>& window) noexcept override {
    auto* windows_window = dynamic_cast<WindowsCoreWindow*>(window.get());
    if (!windows_window) return E_INVALIDARG;
    return guarded([&] { callbacks_.SetCoreWindowEvents(windows_window->window); });
  }
  Hresult initialize_window() noexcept override {
    return guarded([&] { callbacks_.InitializeD3DWindow(); });
  }
  Hresult run() noexcept override {
    return guarded([&] { callbacks_.Run(); });
  }

 private:
  winrt::UnityPlayer::AppCallbacks callbacks_;
};

// The Windows Runtime face of the App: the core application calls these, each forwards to the App, and
// C++/WinRT returns a thrown code to the caller as that code.
struct ViewProvider : winrt::implements<ViewProvider, core::IFrameworkViewSource, core::IFrameworkView> {
  explicit ViewProvider(std::shared_ptr<platform::FrameworkViewSource> source) : source(std::move(source)) {}

  winrt::hstring GetRuntimeClassName() const { return winrt::to_hstring(App::runtime_class_name); }

  core::IFrameworkView CreateView() {
    std::shared_ptr<platform::FrameworkView> created;
    winrt::check_hresult(source->create_view(created));
    // Reached only if create_view succeeded. The same object serves as source and view, so Windows
    // gets this object back and the App's view stays behind it in this member.
    view = std::move(created);
    return *this;
  }
  void Initialize(core::CoreApplicationView const& application_view) {
    winrt::check_hresult(checked_view().initialize(std::make_shared<WindowsApplicationView>(application_view)));
  }
  void SetWindow(winrt::Windows::UI::Core::CoreWindow const& window) {
    winrt::check_hresult(checked_view().set_window(std::make_shared<WindowsCoreWindow>(window)));
  }
  void Load(winrt::hstring const& entry_point) {
    // wchar_t is 16 bits wide on Windows, so the units can be viewed as char16_t. The text still
    // belongs to entry_point, so the view must not be kept beyond this call.
    std::u16string_view text(reinterpret_cast<const char16_t*>(entry_point.data()), entry_point.size());
    winrt::check_hresult(checked_view().load(text));
  }
  void Run() { winrt::check_hresult(checked_view().run()); }
  void Uninitialize() { winrt::check_hresult(checked_view().uninitialize()); }

  // The calls that need a view come through here, so one that arrives before CreateView has
  // succeeded ends as an illegal method call instead of a null dereference.
  platform::FrameworkView& checked_view() {
    if (!view) throw winrt::hresult_illegal_method_call();
    return *view;
  }

  std::shared_ptr<platform::FrameworkViewSource> source;
  std::shared_ptr<platform::FrameworkView> view;
};

}  // namespace

Hresult WindowsPlatform::init_apartment_multithreaded() noexcept {
  return guarded([] { winrt::init_apartment(winrt::apartment_type::multi_threaded); });
}

void WindowsPlatform::uninit_apartment() noexcept { winrt::uninit_apartment(); }

Hresult WindowsPlatform::run_core_application(const std::shared_ptr<platform::FrameworkViewSource>& source) noexcept {
  if (!source) return E_POINTER;
  // IFrameworkViewSource stands first in ViewProvider's interface list, so that is what make
  // returns and what Run takes.
  return guarded([&] { core::CoreApplication::Run(winrt::make<ViewProvider>(source)); });
}

Hresult WindowsPlatform::set_auto_rotation_preferences(platform::DisplayOrientations orientations) noexcept {
  return guarded([&] {
    winrt::Windows::Graphics::Display::DisplayInformation::AutoRotationPreferences(
        static_cast<winrt::Windows::Graphics::Display::DisplayOrientations>(orientations));
  });
}

Hresult WindowsPlatform::set_preferred_launch_windowing_mode(platform::ApplicationViewWindowingMode mode) noexcept {
  return guarded([&] {
    winrt::Windows::UI::ViewManagement::ApplicationView::PreferredLaunchWindowingMode(
        static_cast<winrt::Windows::UI::ViewManagement::ApplicationViewWindowingMode>(mode));
  });
}

Hresult WindowsPlatform::activate_instance(std::string_view class_name,
                                           std::shared_ptr<platform::EngineCallbacks>& instance) noexcept {
  return guarded([&] {
    winrt::hstring name = winrt::to_hstring(class_name);
    winrt::Windows::Foundation::IInspectable activated;
    // The class is given by name at run time, so the ABI function is called directly. put_abi
    // passes the address inside activated, which then owns the returned reference.
    winrt::check_hresult(RoActivateInstance(static_cast<HSTRING>(winrt::get_abi(name)),
                                            reinterpret_cast<::IInspectable**>(winrt::put_abi(activated))));
    // try_as yields null for an object without the interface, which the next line reports as
    // e_nointerface.
    auto callbacks = activated.try_as<winrt::UnityPlayer::AppCallbacks>();
    if (!callbacks) throw winrt::hresult_no_interface();
    // Assigned last, so a failure on the way leaves the caller's pointer as it was.
    instance = std::make_shared<WindowsEngineCallbacks>(std::move(callbacks));
  });
}

}  // namespace quenda::windows
