#pragma once
// The platform calls of one whole run of the application on the stand-in, in the order the shell must
// make them, as the stand-in records them.
#include <string>
#include <vector>

namespace quenda::testing {

inline const std::vector<std::string> whole_run_calls = {
    "RoInitialize(multi_threaded)",
    "CoreApplication.Run",
    "IFrameworkViewSource.CreateView",
    "IFrameworkView.Initialize",
    "DisplayInformation.AutoRotationPreferences(1)",
    "ApplicationView.PreferredLaunchWindowingMode(2)",
    "RoActivateInstance(UnityPlayer.AppCallbacks)",
    "AppCallbacks.set_application_view",
    "CoreApplicationView.add_Activated",
    "IFrameworkView.SetWindow",
    "AppCallbacks.set_core_window",
    "AppCallbacks.initialize_window",
    "IFrameworkView.Load(Quenda.App)",
    "CoreApplicationView.Activated",
    "CoreWindow.Activate",
    "IFrameworkView.Run",
    "AppCallbacks.run",
    "IFrameworkView.Uninitialize",
    "AppCallbacks.Release",
    "RoUninitialize",
};

}  // namespace quenda::testing
