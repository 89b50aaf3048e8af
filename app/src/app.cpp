#include "app/src/app.h"

#include <utility>

namespace quenda {

using platform::check;
using platform::Hresult;
using platform::PlatformError;
namespace hresult = platform::hresult;

namespace {

// The interface boundary: runs `body` and turns whatever it throws into the code the caller gets.
template <class Body>
Hresult at_boundary(Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
    return hresult::s_ok;
  } catch (...) {
    return platform::to_hresult();
  }
}

}  // namespace

App::App(platform::Platform& platform) : platform_(platform) {}

std::shared_ptr<App> App::create(platform::Platform& platform) {
  return std::shared_ptr<App>(new App(platform));
}

Hresult App::create_view(std::shared_ptr<platform::FrameworkView>& view) noexcept {
  return at_boundary([&] {
    ensure_open();
    view = shared_from_this();
  });
}

Hresult App::initialize(const std::shared_ptr<platform::CoreApplicationView>& view) noexcept {
  return at_boundary([&] { on_initialize(view); });
}

Hresult App::set_window(const std::shared_ptr<platform::CoreWindow>& window) noexcept {
  return at_boundary([&] { on_set_window(window); });
}

Hresult App::load(std::u16string_view) noexcept {
  return at_boundary([&] { ensure_open(); });
}

Hresult App::run() noexcept {
  return at_boundary([&] {
    ensure_open();
    // A local reference keeps the engine alive for its whole loop, whatever happens to the field.
    auto engine = engine_callbacks();
    check(engine->run());
  });
}

Hresult App::uninitialize() noexcept {
  return at_boundary([&] {
    ensure_open();
    engine_callbacks_.reset();
  });
}

void App::close() noexcept {
  closed_ = true;
  engine_callbacks_.reset();
  core_window_.reset();
}

void App::on_initialize(const std::shared_ptr<platform::CoreApplicationView>& view) {
  ensure_open();
  if (!view) throw PlatformError(hresult::e_pointer);
  check(platform_.set_auto_rotation_preferences(platform::DisplayOrientations::Landscape));
  check(platform_.set_preferred_launch_windowing_mode(platform::ApplicationViewWindowingMode::FullScreen));

  std::shared_ptr<platform::EngineCallbacks> created;
  check(platform_.activate_instance(engine_callbacks_class, created));
  if (!created) throw PlatformError(hresult::e_nointerface);
  engine_callbacks_ = std::move(created);
  check(engine_callbacks_->set_application_view(view));

  // The view outlives the App's use of it, so the handler must not keep the App alive.
  std::weak_ptr<App> weak_app = weak_from_this();
  check(view->add_activated([weak_app]() noexcept -> Hresult {
    auto app = weak_app.lock();
    return app ? app->on_activated() : hresult::s_ok;
  }));
}

void App::on_set_window(const std::shared_ptr<platform::CoreWindow>& window) {
  ensure_open();
  if (!window) throw PlatformError(hresult::e_pointer);
  auto engine = engine_callbacks();
  core_window_ = window;
  check(engine->set_core_window(core_window_));
  check(engine->initialize_window());
}

Hresult App::on_activated() noexcept {
  return at_boundary([&] {
    ensure_open();
    if (!core_window_) throw PlatformError(hresult::e_illegal_method_call);
    check(core_window_->activate());
  });
}

void App::ensure_open() const {
  if (closed_) throw PlatformError(hresult::ro_e_closed);
}

std::shared_ptr<platform::EngineCallbacks> App::engine_callbacks() const {
  // Before Initialize or after Uninitialize there is no engine to call.
  if (!engine_callbacks_) throw PlatformError(hresult::e_illegal_method_call);
  return engine_callbacks_;
}

}  // namespace quenda
