#pragma once
// p2psink: a sink that sends H.264 or H.265 access units to the members of its group, with the
// stream's metadata ahead of them and again for every peer that is admitted later.
#include <gst/gst.h>

namespace sorvane {

// The element type "P2pSink" (a GstBaseSink), registered on first use; any thread.
GType p2p_sink_get_type();

// Registers the element factory "p2psink" with rank NONE in `plugin` (null: statically, for tests).
bool register_p2psink(GstPlugin* plugin);

}  // namespace sorvane
