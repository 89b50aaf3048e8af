#pragma once
// The GStreamer debug category "p2psink", which every log line of the element goes to.
#include <gst/gst.h>

namespace sorvane {

extern GstDebugCategory* p2psink_debug;

}  // namespace sorvane
