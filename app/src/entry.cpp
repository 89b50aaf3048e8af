#include "app/src/entry.h"

#include <memory>

#include "app/src/app.h"

namespace quenda {
namespace {

// Keeps the runtime initialised for the thread while it lives.
class ApartmentScope {
 public:
  explicit ApartmentScope(platform::Platform& platform) : platform_(platform) {
    platform::check(platform_.init_apartment_multithreaded());
  }
  ~ApartmentScope() { platform_.uninit_apartment(); }
  ApartmentScope(const ApartmentScope&) = delete;
  ApartmentScope& operator=(const ApartmentScope&) = delete;

 private:
  platform::Platform& platform_;
};

// Releases the App: closing it drops the engine callbacks object and the window even when the core
// application still holds the App, so nothing of the runtime outlives the apartment.
class AppScope {
 public:
  explicit AppScope(platform::Platform& platform) : app_(App::create(platform)) {}
  ~AppScope() { app_->close(); }
  AppScope(const AppScope&) = delete;
  AppScope& operator=(const AppScope&) = delete;

  const std::shared_ptr<App>& app() const { return app_; }

 private:
  std::shared_ptr<App> app_;
};

}  // namespace

int run_application(platform::Platform& platform) {
  ApartmentScope apartment(platform);
  {
    AppScope app(platform);
    platform::check(platform.run_core_application(app.app()));
  }
  return 0;
}

}  // namespace quenda
