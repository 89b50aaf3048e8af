#pragma once
// The body of the executable's entry point, shared by the Windows entry and the stand-in's main.
#include "app/platform/platform.h"

namespace quenda {

// Initialises the runtime for this thread (multithreaded apartment), runs the core application with a
// new App as its view source until the application ends, releases the App, uninitialises the runtime
// and returns 0. A platform failure is thrown as PlatformError; the caller lets it end the process.
int run_application(platform::Platform& platform);

}  // namespace quenda
