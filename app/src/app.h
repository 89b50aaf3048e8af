#pragma once
// The application class: view source and view of the core application, handing the application's
// lifecycle to the game engine's application callbacks object.
#include <memory>
#include <string_view>

#include "app/platform/platform.h"

namespace quenda {

// "Quenda.App": creates itself as the view, sets the display preferences, creates the engine callbacks
// object and passes it the view and the window. Runs on the core application's view thread only.
//
// Every method that the core application calls returns a failure code instead of throwing: the platform
// codes become PlatformError inside and are translated back here. After close() every such call fails
// with RO_E_CLOSED.
class App final : public platform::FrameworkViewSource,
                  public platform::FrameworkView,
                  public std::enable_shared_from_this<App> {
 public:
  static constexpr std::string_view runtime_class_name = "Quenda.App";
  static constexpr std::string_view engine_callbacks_class = "UnityPlayer.AppCallbacks";

  // The App must be shared: the view it hands out and its activation handler refer to it.
  static std::shared_ptr<App> create(platform::Platform& platform);

  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Returns this same object as the view.
  platform::Hresult create_view(std::shared_ptr<platform::FrameworkView>& view) noexcept override;

  // Sets landscape auto-rotation and full-screen launch, creates the engine callbacks object (releasing
  // an earlier one), passes it the view and subscribes a handler that holds the App weakly to the view's
  // Activated event.
  platform::Hresult initialize(const std::shared_ptr<platform::CoreApplicationView>& view) noexcept override;
  // Keeps the window (releasing an earlier one), passes it to the engine and prepares it for rendering.
  platform::Hresult set_window(const std::shared_ptr<platform::CoreWindow>& window) noexcept override;
  // Does nothing.
  platform::Hresult load(std::u16string_view entry_point) noexcept override;
  // Runs the engine's loop until it ends.
  platform::Hresult run() noexcept override;
  // Releases the engine callbacks object; a second call finds nothing to release.
  platform::Hresult uninitialize() noexcept override;

  // Releases the engine callbacks object and the core window; every later call fails with RO_E_CLOSED.
  // Idempotent.
  void close() noexcept;

 private:
  explicit App(platform::Platform& platform);

  void on_initialize(const std::shared_ptr<platform::CoreApplicationView>& view);
  void on_set_window(const std::shared_ptr<platform::CoreWindow>& window);
  platform::Hresult on_activated() noexcept;
  void ensure_open() const;
  std::shared_ptr<platform::EngineCallbacks> engine_callbacks() const;

  platform::Platform& platform_;
  std::shared_ptr<platform::EngineCallbacks> engine_callbacks_;
  std::shared_ptr<platform::CoreWindow> core_window_;
  bool closed_ = false;
};

}  // namespace quenda
