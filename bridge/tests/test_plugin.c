/* A minimal GStreamer plug-in file for the Initialize tests: plug-in "tamseltest" with one element
 * factory, "tamseltestbin" (a plain bin), whose presence shows that the file was loaded. */
#include <gst/gst.h>

#define PACKAGE "tamsel-tests"

static gboolean plugin_init(GstPlugin* plugin) {
  return gst_element_register(plugin, "tamseltestbin", GST_RANK_NONE, GST_TYPE_BIN);
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, tamseltest, "Tamsel test plug-in", plugin_init, "1.0",
                  "LGPL", "tamsel-tests", "https://gstreamer.freedesktop.org/")
