// Initialize: GStreamer start-up with debug forwarding, and loading of the host's plug-in files.
#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>

#include "bridge_state.h"
#include "runtime/gst/gst_ref.h"

namespace tamsel {
namespace {

// GStreamer messages that are too frequent to be worth a host log line; GStreamer's own log output
// still shows them.
constexpr std::string_view DROPPED_PREFIXES[] = {"Dropping", "decreasing", "Frame is", "Guessing"};

bool is_filtered(std::string_view text) {
  for (std::string_view prefix : DROPPED_PREFIXES) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

// Runs on whichever thread logs, for every message that passes the thresholds.
void forward_debug_message(GstDebugCategory*, GstDebugLevel, const gchar*, const gchar*, gint, GObject*,
                           GstDebugMessage* message, gpointer) {
  LoggingDelegate delegate = bridge_state().delegates.logging.load();
  if (delegate == nullptr) return;
  const gchar* text = gst_debug_message_get(message);
  if (text == nullptr || is_filtered(text)) return;
  delegate(text);
}

// An entry that names a registered plug-in is already available: no file is touched for it.
bool is_registered_plugin(GstRegistry* registry, const char* name) {
  GstPlugin* plugin = gst_registry_find_plugin(registry, name);
  if (plugin == nullptr) return false;
  gst_object_unref(plugin);
  return true;
}

void load_plugin_file(GstRegistry* registry, const char* directory, const char* entry) {
  // The directory text carries its own trailing separator; none is inserted.
  std::string path = directory != nullptr ? directory : "";
  path += entry;
  GError* raw_error = nullptr;
  GstPlugin* plugin = gst_plugin_load_file(path.c_str(), &raw_error);
  rt::gst::ErrorPtr error(raw_error);
  if (plugin == nullptr) {
    log_text(error != nullptr && error->message != nullptr ? error->message : "Plugin could not be loaded");
    return;
  }
  gst_registry_add_plugin(registry, plugin);
  gst_object_unref(plugin);
}

}  // namespace
}  // namespace tamsel

using namespace tamsel;

extern "C" TAMSEL_API int32_t Initialize(int32_t debug_level, const char* plugin_directory,
                                         const char* const* plugin_names, int32_t plugin_count) {
  BridgeState& state = bridge_state();
  // Installed once per process: a second Initialize must not forward every message twice.
  static std::once_flag log_function_installed;
  std::call_once(log_function_installed, [] { gst_debug_add_log_function(forward_debug_message, nullptr, nullptr); });
  // Before gst_init, so that what GStreamer logs while it starts already passes threshold and forwarder.
  gst_debug_set_default_threshold(static_cast<GstDebugLevel>(std::clamp<int32_t>(debug_level, 0, GST_LEVEL_MEMDUMP)));
  gst_init(nullptr, nullptr);
  log_text("gst_init() called");
  GstRegistry* registry = gst_registry_get();
  state.registry.store(registry);
  state.initialized.store(true);

  if (plugin_count <= 0 || plugin_names == nullptr) return 1;
  for (int32_t i = 0; i < plugin_count; ++i) {
    const char* entry = plugin_names[i];
    if (entry == nullptr) continue;
    if (is_registered_plugin(registry, entry)) continue;
    load_plugin_file(registry, plugin_directory, entry);
  }
  return 1;
}
