// The Windows application entry. A failure thrown out of run_application ends the process, with its
// code in the crash report.
#include <windows.h>

#include "app/src/entry.h"
#include "app/windows/windows_platform.h"

int __stdcall wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  quenda::windows::WindowsPlatform platform;
  return quenda::run_application(platform);
}
