// The plug-in "p2psrc" with the elements p2psrc and p2psink: its descriptor and the two entry points GStreamer looks up in a plug-in file of
// that name (libgstp2psrc.so).
#include <gst/gst.h>

#include "gst-plugin/src/p2psink/imp.h"
#include "gst-plugin/src/p2psrc/imp.h"

namespace {

gboolean plugin_init(GstPlugin* plugin) {
  if (!sorvane::register_p2psrc(plugin)) {
    GST_ERROR("Failed to register plugin: %s", "element registration of p2psrc failed");
    return false;
  }
  if (!sorvane::register_p2psink(plugin)) {
    GST_ERROR("Failed to register plugin: %s", "element registration of p2psink failed");
    return false;
  }
  return true;
}

const GstPluginDesc PLUGIN_DESC = {
    1,
    14,
    "p2psrc",
    "Src for p2p discovery and data from velmora compatible peers",
    plugin_init,
    "0.1.0",
    "MIT/X11",
    "gst-plugin",
    "gst-plugin",
    "https://p2pvideo.invalid",
    "2025-08-19",
    {nullptr},
};

}  // namespace

extern "C" {

GST_PLUGIN_EXPORT void gst_plugin_p2psrc_register() {
  gst_plugin_register_static(PLUGIN_DESC.major_version, PLUGIN_DESC.minor_version, PLUGIN_DESC.name,
                             PLUGIN_DESC.description, PLUGIN_DESC.plugin_init, PLUGIN_DESC.version,
                             PLUGIN_DESC.license, PLUGIN_DESC.source, PLUGIN_DESC.package, PLUGIN_DESC.origin);
}

GST_PLUGIN_EXPORT const GstPluginDesc* gst_plugin_p2psrc_get_desc() { return &PLUGIN_DESC; }

}
