#pragma once
// The GStreamer debug category "p2psrc", which every log line of the element goes to.
#include <gst/gst.h>

namespace sorvane {

extern GstDebugCategory* p2psrc_debug;

}  // namespace sorvane
